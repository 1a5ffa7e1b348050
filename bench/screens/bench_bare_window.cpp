// The reference for the player's cold start: a bare Qt Quick window made the way the player makes
// its own (a black full-screen QML Window), with nothing else. Prints the wall-clock time of its
// first swapped frame and of entering main(), then ends.
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <atomic>
#include <cstdio>

int main(int argc, char** argv) {
    const qint64 entered = QDateTime::currentMSecsSinceEpoch();
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(
        QByteArrayLiteral("import QtQuick\n"
                          "Window { color: \"black\"; visible: false }\n"));
    auto* window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) {
        std::fprintf(stderr, "bench_bare_window: the window failed to load\n");
        return 1;
    }
    // Taken on the thread that swaps, as the frame is swapped.
    std::atomic<bool> seen{false};
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [entered, &seen] {
            if (seen.exchange(true)) {
                return;
            }
            std::printf("main %lld first-frame %lld\n", static_cast<long long>(entered),
                        static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
            QMetaObject::invokeMethod(
                qApp, [] { QTimer::singleShot(1000, qApp, &QCoreApplication::quit); });
        },
        Qt::DirectConnection);
    window->setGeometry(window->screen()->geometry());
    window->showFullScreen();
    return app.exec();
}
