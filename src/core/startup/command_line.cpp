/*
 * Turns the program's arguments and two environment variables into a CommandLine value. Nothing is
 * printed and the process does not exit here: errors, help and version requests come back as
 * fields for the caller to act on.
 */
#include "core/startup/command_line.h"

#include <QCommandLineParser>
#include <QDir>

#include "core/version.h"

namespace talvo {

QString versionLine() {
    return QStringLiteral("talvo-player %1 (build %2)")
        .arg(QString::fromLatin1(version::kVersion), QString::fromLatin1(version::kBuildNumber));
}

QString defaultConfigPath() {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty variable counts as unset. With /home/a as the home folder and no variable, the
    // result is /home/a/.config/talvo-player/config.json.
    const QString base = xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : xdg;
    return QDir(base).filePath(QStringLiteral("talvo-player/config.json"));
}

CommandLine parseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Talvo digital-signage player"));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Configuration file (JSON)."),
                                    QStringLiteral("file"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
                                     QStringLiteral("Folder for the player's local state."),
                                     QStringLiteral("dir"));
    const QCommandLineOption windowed(QStringLiteral("windowed"),
                                      QStringLiteral("Run in a normal window, not full screen."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Print the version and exit."));
    const QCommandLineOption help(QStringList{QStringLiteral("help"), QStringLiteral("h")},
                                  QStringLiteral("Print this help and exit."));
    parser.addOptions({config, dataDir, windowed, version, help});

    CommandLine result;
    // Filled before parsing, so the usage text is available next to an error as well.
    result.helpText = parser.helpText();
    // parse() only reports problems, whereas process() would end the program by itself. After an
    // error the remaining fields keep their defaults, so configPath is empty and `error` must be
    // checked first.
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error =
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
        return result;
    }
    result.windowed = parser.isSet(windowed);
    result.version = parser.isSet(version);
    result.help = parser.isSet(help);
    result.dataDir = parser.value(dataDir);
    // Tests for presence, not content, so an explicitly empty --config= still wins over the
    // environment variable, while an empty variable falls through to the default.
    if (parser.isSet(config)) {
        result.configPath = parser.value(config);
    } else if (!qEnvironmentVariable("TALVO_PLAYER_CONFIG").isEmpty()) {
        result.configPath = qEnvironmentVariable("TALVO_PLAYER_CONFIG");
    } else {
        result.configPath = defaultConfigPath();
    }
    return result;
}

}  // namespace talvo
