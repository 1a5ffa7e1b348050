#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "core/backend/download_limits.h"
#include "core/startup/app_config.h"

namespace talvo {

// The configuration file: the AppConfig settings plus the broker, crash reporting, certificates,
// data folder, connectivity probe and update settings. Keys absent from the file keep these
// defaults; unknown keys are an error.
struct PlayerConfig {
    AppConfig::Settings app{
        .baseUrl = QStringLiteral("https://backend.talvo.local/player/v1/"),
        .cmsUrl = QStringLiteral("https://backend.talvo.local/cms/v1/"),
        .mqttBaseUrl = QStringLiteral("mqtt.talvo.local"),
        .elasticUrl = QStringLiteral("https://logs.talvo.local"),
        .elasticLogUserName = QStringLiteral("player-app-accessor"),
        .elasticLogPassword = QStringLiteral("Pelorn@574"),
        .elasticActivityIndex = QStringLiteral("player-app-activity-logs-v2"),
    };
    int mqttPort = 8883;
    QString mqttUserName = QStringLiteral("talvo");
    QString mqttPassword = QStringLiteral("korvu@572");
    qint64 mqttMaxMessageBytes = 1024 * 1024;  // larger broker messages are dropped
    QString crashReportDsn;  // empty: crash reporting is off (nothing sent, nothing kept)
    QString caFile;          // extra trusted roots, added to the system's
    QString dataDir;         // empty: the platform's default data folder
    QString connectivityProbeUrl = QStringLiteral("https://www.google.com/");
    QString connectivityProbeHost = QStringLiteral("www.google.com");
    QString updatePublicKeyFile;         // PEM public key of the publisher of update packages
    QStringList updateInstallerCommand;  // program and arguments; the package path is appended
    qint64 updateMaxBytes = 512LL * 1024 * 1024;  // a larger update package is not downloaded
    bool updateAllowDowngrades = false;  // offers of a lower version than the running one are taken
    QString proxyUrl;  // http://host:port of the HTTP proxy; empty: https_proxy/no_proxy decide
    // Bytes every download leaves free on its disk; absent: 5 % of the file system, at most
    // 500 MiB.
    std::optional<qint64> downloadReserveBytes;
    // The largest body of a download without an announced length.
    qint64 downloadMaxBytes = DownloadLimits::kDefaultMaxUnannouncedBytes;
    // The random spread of retries and periodic cycles, in percent of each mean (0 to 50; 0: the
    // fixed values, and the first fetch at once).
    int retryJitterPercent = 20;

    static QStringList knownKeys();
};

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the configuration file. Throws ConfigError with a message that names the file and the
// problem (the line, for malformed JSON). Addresses that cannot work are refused too: `baseUrl`
// and `cmsUrl` must be https addresses ending with "/" (endpoint paths are appended to them),
// `elasticUrl` an https address, `proxyUrl` empty or an http:// proxy address.
PlayerConfig loadPlayerConfig(const QString& path);
// Reads configuration JSON text; `origin` names it in messages.
PlayerConfig parsePlayerConfig(const QByteArray& text, const QString& origin);

}  // namespace talvo
