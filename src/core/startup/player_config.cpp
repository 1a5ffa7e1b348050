/*
 * Turns configuration JSON into a PlayerConfig or throws ConfigError at the first problem.
 * loadPlayerConfig() reads the file and hands its bytes to parsePlayerConfig(), which starts from
 * the struct's defaults and overwrites one field for each key present. Numbers, booleans and the
 * command list have their own branches; text keys go through a table of setters. checkAddresses()
 * runs last, on the finished result, so it covers defaults as well as values from the file.
 */
#include "core/startup/player_config.h"

#include <QFile>
#include <QUrl>
#include <map>
#include <nlohmann/json.hpp>

#include "core/runtime/proxy.h"

namespace talvo {
namespace {

using nlohmann::json;

// Puts the origin before the problem, as in "player.json: unknown key ...". The two-argument arg()
// fills both places in one pass, so a "%2" inside a path stays as it is. Being noreturn, it lets
// callers go on as if their check had passed.
[[noreturn]] void fail(const QString& origin, const QString& problem) {
    throw ConfigError(QStringLiteral("%1: %2").arg(origin, problem).toStdString());
}

int lineOf(const QByteArray& text, std::size_t byte) {
    const auto end = std::min<qsizetype>(static_cast<qsizetype>(byte), text.size());
    return static_cast<int>(std::count(text.begin(), text.begin() + end, '\n')) + 1;
}

// The type is checked first because get() on another type throws the JSON library's own exception,
// not a ConfigError that names the key. An empty text is accepted here.
QString readText(const json& value, const QString& key, const QString& origin) {
    if (!value.is_string()) {
        fail(origin, QStringLiteral("\"%1\" must be a text").arg(key));
    }
    return QString::fromStdString(value.get<std::string>());
}

using TextSetter = void (*)(PlayerConfig&, const QString&);

// Built once, on first use. A known key without its own branch in parsePlayerConfig() needs an
// entry here, because the lookup there uses at(), which throws std::out_of_range for a missing
// key.
const std::map<QString, TextSetter>& textSetters() {
    static const std::map<QString, TextSetter> setters{
        {"baseUrl", [](PlayerConfig& c, const QString& v) { c.app.baseUrl = v; }},
        {"cmsUrl", [](PlayerConfig& c, const QString& v) { c.app.cmsUrl = v; }},
        {"mqttBaseUrl", [](PlayerConfig& c, const QString& v) { c.app.mqttBaseUrl = v; }},
        {"elasticUrl", [](PlayerConfig& c, const QString& v) { c.app.elasticUrl = v; }},
        {"elasticLogUserName",
         [](PlayerConfig& c, const QString& v) { c.app.elasticLogUserName = v; }},
        {"elasticLogPassword",
         [](PlayerConfig& c, const QString& v) { c.app.elasticLogPassword = v; }},
        {"elasticActivityIndex",
         [](PlayerConfig& c, const QString& v) { c.app.elasticActivityIndex = v; }},
        {"mqttUserName", [](PlayerConfig& c, const QString& v) { c.mqttUserName = v; }},
        {"mqttPassword", [](PlayerConfig& c, const QString& v) { c.mqttPassword = v; }},
        {"crashReportDsn", [](PlayerConfig& c, const QString& v) { c.crashReportDsn = v; }},
        {"caFile", [](PlayerConfig& c, const QString& v) { c.caFile = v; }},
        {"dataDir", [](PlayerConfig& c, const QString& v) { c.dataDir = v; }},
        {"connectivityProbeUrl",
         [](PlayerConfig& c, const QString& v) { c.connectivityProbeUrl = v; }},
        {"connectivityProbeHost",
         [](PlayerConfig& c, const QString& v) { c.connectivityProbeHost = v; }},
        {"updatePublicKeyFile",
         [](PlayerConfig& c, const QString& v) { c.updatePublicKeyFile = v; }},
        {"proxyUrl", [](PlayerConfig& c, const QString& v) { c.proxyUrl = v; }},
    };
    return setters;
}

// An address that cannot work stops start-up rather than failing every call for ever.
void checkAddresses(const PlayerConfig& config, const QString& origin) {
    const auto requireHttps = [&origin](const char* key, const QString& value, bool base) {
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
            fail(origin, QStringLiteral("\"%1\" must be an https address, not \"%2\"")
                             .arg(QLatin1String(key), value));
        }
        if (base &&
            (!url.path().endsWith(QLatin1Char('/')) || url.hasQuery() || url.hasFragment())) {
            fail(origin, QStringLiteral("\"%1\" must end with \"/\" (endpoint paths are appended "
                                        "to it), not \"%2\"")
                             .arg(QLatin1String(key), value));
        }
    };
    requireHttps("baseUrl", config.app.baseUrl, true);
    requireHttps("cmsUrl", config.app.cmsUrl, true);
    requireHttps("elasticUrl", config.app.elasticUrl, false);
    QString problem;
    if (!config.proxyUrl.isEmpty() && !proxy::parseProxyUrl(config.proxyUrl, &problem)) {
        fail(origin, QStringLiteral("\"proxyUrl\": %1").arg(problem));
    }
}

}  // namespace

// The gate for parsePlayerConfig(): a key missing from this list is refused as unknown even when a
// branch or setter for it exists.
QStringList PlayerConfig::knownKeys() {
    return {"baseUrl",
            "cmsUrl",
            "mqttBaseUrl",
            "elasticUrl",
            "elasticLogUserName",
            "elasticLogPassword",
            "elasticActivityIndex",
            "mqttPort",
            "mqttUserName",
            "mqttPassword",
            "mqttMaxMessageBytes",
            "crashReportDsn",
            "caFile",
            "dataDir",
            "connectivityProbeUrl",
            "connectivityProbeHost",
            "updatePublicKeyFile",
            "updateInstallerCommand",
            "updateMaxBytes",
            "updateAllowDowngrades",
            "proxyUrl",
            "downloadReserveBytes",
            "downloadMaxBytes",
            "retryJitterPercent"};
}

PlayerConfig parsePlayerConfig(const QByteArray& text, const QString& origin) {
    json document;
    // The arguments after the text range mean no parser callback, errors thrown as exceptions, and
    // comments skipped. Empty text is a parse error too.
    try {
        // Comments (// and /* */) are allowed: the packaged example explains itself.
        document = json::parse(text.begin(), text.end(), nullptr, true, true);
    } catch (const json::parse_error& e) {
        fail(origin, QStringLiteral("malformed JSON at line %1: %2")
                         .arg(lineOf(text, e.byte))
                         .arg(QString::fromUtf8(e.what())));
    }
    // Valid JSON need not be an object. Without this check "[]" would pass as a file with no keys
    // and give the defaults.
    if (!document.is_object()) {
        fail(origin, QStringLiteral("the configuration must be a JSON object"));
    }
    PlayerConfig config;
    const QStringList known = PlayerConfig::knownKeys();
    // The JSON library keeps object keys sorted, so with several bad keys the one reported is the
    // first by name, not the first in the file.
    for (const auto& [rawKey, value] : document.items()) {
        const QString key = QString::fromStdString(rawKey);
        // A misspelt key, "proxyURL" for "proxyUrl" say, stops the load instead of silently
        // leaving the default in force.
        if (!known.contains(key)) {
            fail(origin, QStringLiteral("unknown key \"%1\"").arg(key));
        }
        if (key == "mqttPort") {
            // The range is tested as long long before the value is narrowed to int, so 4294967297
            // is refused rather than wrapped to 1. The type test comes first because get() throws
            // on a text; 8883.0 and "8883" both fail it.
            if (!value.is_number_integer() || value.get<long long>() < 1 ||
                value.get<long long>() > 65535) {
                fail(origin, QStringLiteral("\"mqttPort\" must be a port number (1 to 65535)"));
            }
            config.mqttPort = value.get<int>();
        } else if (key == "mqttMaxMessageBytes") {
            // MQTT packets carry at most 268435455 bytes.
            if (!value.is_number_integer() || value.get<long long>() < 1024 ||
                value.get<long long>() > 268435455) {
                fail(origin, QStringLiteral("\"mqttMaxMessageBytes\" must be a whole number of "
                                            "bytes from 1024 to 268435455"));
            }
            config.mqttMaxMessageBytes = value.get<qint64>();
        } else if (key == "downloadReserveBytes" || key == "downloadMaxBytes") {
            if (!value.is_number_integer() || value.get<long long>() < 0) {
                fail(origin,
                     QStringLiteral("\"%1\" must be a whole number of bytes (0 or more)").arg(key));
            }
            const qint64 bytes = value.get<qint64>();
            if (key == "downloadReserveBytes") {
                // This gives the optional a value, so an explicit 0 stays distinct from an absent
                // key.
                config.downloadReserveBytes = bytes;
            } else {
                config.downloadMaxBytes = bytes;
            }
        } else if (key == "retryJitterPercent") {
            if (!value.is_number_integer() || value.get<long long>() < 0 ||
                value.get<long long>() > 50) {
                fail(origin, QStringLiteral("\"retryJitterPercent\" must be a whole number from 0 "
                                            "to 50"));
            }
            config.retryJitterPercent = value.get<int>();
        } else if (key == "updateMaxBytes") {
            if (!value.is_number_integer() || value.get<long long>() < 1) {
                fail(origin, QStringLiteral("\"updateMaxBytes\" must be a whole number of bytes "
                                            "(1 or more)"));
            }
            config.updateMaxBytes = value.get<qint64>();
        } else if (key == "updateAllowDowngrades") {
            // Only the JSON words true and false pass; 1, 0 and "true" are refused.
            if (!value.is_boolean()) {
                fail(origin, QStringLiteral("\"updateAllowDowngrades\" must be true or false"));
            }
            config.updateAllowDowngrades = value.get<bool>();
        } else if (key == "updateInstallerCommand") {
            if (!value.is_array()) {
                fail(origin, QStringLiteral("\"updateInstallerCommand\" must be a list of texts"));
            }
            // The list in the file replaces the default as a whole. Each text stays one element,
            // spaces included, and an element of another type is refused by readText().
            config.updateInstallerCommand.clear();
            for (const auto& part : value) {
                config.updateInstallerCommand << readText(part, key, origin);
            }
        } else {
            // The key is known and no branch above took it, so it must be one of the text keys.
            textSetters().at(key)(config, readText(value, key, origin));
        }
    }
    checkAddresses(config, origin);
    return config;
}

// A missing file and an unreadable one get different messages. The path is also passed on as the
// origin, so parse errors name the file too.
PlayerConfig loadPlayerConfig(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        fail(path, QStringLiteral("configuration file not found"));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        fail(path,
             QStringLiteral("cannot read the configuration file: %1").arg(file.errorString()));
    }
    return parsePlayerConfig(file.readAll(), path);
}

}  // namespace talvo
