// talvo-player: parses the command line, runs the start sequence and hands over to the screens.
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "core/runtime/logging.h"
#include "core/startup/command_line.h"
#include "core/startup/paths.h"
#include "core/startup/player_config.h"
#include "ui/guarded_application.h"

namespace {
constexpr int kUsageError = 2;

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
    return app.exec();
}
