/*
 * Supplies the application object, reusing one that already exists, and a wait that alternates
 * between checking a condition and processing events.
 */
#include "support/qt_test_app.h"

#include <QThread>

namespace talvo::test {

QCoreApplication& qtApp() {
    if (auto* existing = QCoreApplication::instance()) {
        return *existing;
    }
    // QCoreApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "talvo-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    qtApp();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace talvo::test
