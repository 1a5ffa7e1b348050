// talvo-player: parses the command line, runs the start sequence and hands over to the screens.
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QLockFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>

#include "core/runtime/logging.h"
#include "core/startup/command_line.h"
#include "core/startup/paths.h"
#include "core/startup/player_config.h"
#include "core/startup/start_sequence.h"
#include "ui/guarded_application.h"

namespace {
constexpr int kUsageError = 2;
constexpr int kAlreadyRunning = 3;

int g_stopSocket[2] = {-1, -1};

// SIGTERM and SIGINT end the event loop normally, so pending settings reach the disk.
void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_stopSocket[0], &byte, 1);
}

void printLine(FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}
}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const talvo::CommandLine commandLine = talvo::parseCommandLine(arguments);
    if (!commandLine.error.isEmpty()) {
        printLine(stderr, commandLine.error);
        printLine(stderr, commandLine.helpText);
        return kUsageError;
    }
    if (commandLine.help) {
        printLine(stdout, commandLine.helpText);
        return 0;
    }
    if (commandLine.version) {
        printLine(stdout, talvo::versionLine());
        return 0;
    }

    talvo::PlayerConfig config;
    try {
        config = talvo::loadPlayerConfig(commandLine.configPath);
    } catch (const talvo::ConfigError& error) {
        printLine(stderr, QString::fromUtf8(error.what()));
        return kUsageError;
    }
    talvo::logging::registerSecret(config.mqttPassword);
    talvo::logging::registerSecret(config.app.elasticLogPassword);
    talvo::logging::installRedactingHandler();
    talvo::Paths::setDataDir(commandLine.dataDir.isEmpty() ? config.dataDir : commandLine.dataDir);

    // One player per data folder: two would fight over the database, settings and downloads. The
    // lock names its owner's process, so one left by a crash is taken over.
    QLockFile instanceLock(QDir(talvo::Paths::dataDir()).filePath(QStringLiteral("player.lock")));
    instanceLock.setStaleLockTime(0);
    if (!instanceLock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString app;
        instanceLock.getLockInfo(&pid, &host, &app);
        printLine(stderr, QStringLiteral("talvo-player: another player (process %1) already runs "
                                         "on the data folder %2")
                              .arg(pid)
                              .arg(talvo::Paths::dataDir()));
        return kAlreadyRunning;
    }

    // 1. The toolkit's binding exists before any window or platform call.
    talvo::GuardedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("talvo-player"));

    // 2. The window, full screen unless asked for a normal one.
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Talvo/qml/Main.qml")));
    auto* window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) {
        printLine(stderr, QStringLiteral("talvo-player: the user interface failed to load"));
        return 1;
    }
    if (commandLine.windowed) {
        window->resize(1280, 720);
        window->show();
    } else {
        window->showFullScreen();
    }

    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_stopSocket) == 0) {
        stopNotifier = std::make_unique<QSocketNotifier>(g_stopSocket[1], QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app,
                         &QCoreApplication::quit);
        std::signal(SIGTERM, onStopSignal);
        std::signal(SIGINT, onStopSignal);
    }

    // 3 to 8. A failing step leaves the window as it is; the error has been reported.
    talvo::StartSequence startSequence;
    startSequence.run(config, [] {
        // The screens take over here.
    });
    return app.exec();
}
