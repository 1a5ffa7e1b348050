#pragma once

#include <QString>
#include <QStringList>

namespace talvo {

struct CommandLine {
    QString configPath;  // resolved: --config, else $TALVO_PLAYER_CONFIG, else the config folder
    QString dataDir;     // --data-dir, or "" to take the configuration's or the default
    bool windowed = false;
    bool version = false;
    bool help = false;
    QString error;     // non-empty when the arguments are wrong
    QString helpText;  // the usage text
};

CommandLine parseCommandLine(const QStringList& arguments);
// "talvo-player <version> (build <n>)"
QString versionLine();
// $XDG_CONFIG_HOME/talvo-player/config.json on Linux.
QString defaultConfigPath();

}  // namespace talvo
