/*
 * Sets up both sides of an activated player from one Device, so that ids, tokens and the log login
 * agree between the backend's scenario, the stored settings and config.json. start() runs the
 * steps in a fixed order: the backend first, because config() builds its URLs from the port the
 * backend reports, then seedSettings(), then the configuration file. The first step that fails
 * ends the call with its reason, and a backend that is already up keeps running. Paths all derive
 * from the root folder.
 */
#include "support/activated_player_world.h"

#include <QDir>
#include <QFile>
#include <utility>

#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/startup/paths.h"

namespace talvo::test {

ActivatedPlayerWorld::ActivatedPlayerWorld(Device device, QString root)
    : m_device(std::move(device)), m_root(std::move(root)) {}

QString ActivatedPlayerWorld::filesDir() const {
    return QDir(m_root).filePath(QStringLiteral("files"));
}

QString ActivatedPlayerWorld::dataDir() const {
    return QDir(m_root).filePath(QStringLiteral("data"));
}

QString ActivatedPlayerWorld::configFile() const {
    return QDir(m_root).filePath(QStringLiteral("config.json"));
}

ActivatedPlayerWorld::Json ActivatedPlayerWorld::scenario(const Json& schedules,
                                                          const Json& faults) const {
    Json s = Json::object();
    s["devices"] = Json::array({Json{
        {"deviceSystemId", m_device.identity}, {"id", m_device.deviceId}, {"activated", true}}});
    s["tokens"] = Json{{"preset", Json::array({Json{{"deviceSystemId", m_device.identity},
                                                    {"access", m_device.accessToken},
                                                    {"refresh", m_device.refreshToken}}})}};
    s["search"] = Json{{"user", m_device.logUser}, {"password", m_device.logPassword}};
    s["schedules"] = schedules;
    // The key is left out, rather than sent as an empty array, when there are no faults.
    if (!faults.empty()) {
        s["faults"] = faults;
    }
    return s;
}

bool ActivatedPlayerWorld::start(DevBackendProcess& backend, const Json& schedules,
                                 const Options& options, QString* error) const {
    // Points a null `error` at a local string, so the failure branches here and in seedSettings()
    // can write through it without a test.
    QString ignored;
    if (error == nullptr) {
        error = &ignored;
    }
    QString reason;
    if (!backend.start(scenario(schedules, options.faults), filesDir(), &reason)) {
        *error = QStringLiteral("the development backend did not start: ") + reason;
        return false;
    }
    if (!seedSettings(options.storedBackground, error)) {
        return false;
    }
    // Opening creates config.json but no missing folder, so the root must exist by now.
    QFile file(configFile());
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::fromStdString(config(backend, options).dump(2))) < 0) {
        *error = QStringLiteral("cannot write ") + configFile();
        return false;
    }
    return true;
}

bool ActivatedPlayerWorld::seedSettings(const QString& storedBackground, QString* error) const {
    // The folder is set before init(), so that the store is opened there.
    Paths::setDataDir(dataDir());
    if (!CacheHelper::init()) {
        *error = QStringLiteral("cannot seed the settings in ") + dataDir();
        return false;
    }
    const auto text = [](const std::string& value) { return QString::fromStdString(value); };
    CacheHelper::setString(QLatin1String(prefs::kUuIdRandomGenerate), text(m_device.identity));
    CacheHelper::setString(QLatin1String(prefs::kId), text(m_device.deviceId));
    CacheHelper::setString(QLatin1String(prefs::kCompany), QStringLiteral("demo-company"));
    CacheHelper::setBool(QLatin1String(prefs::kIsActivate), true);
    CacheHelper::setString(QLatin1String(prefs::kBearerToken), text(m_device.accessToken));
    CacheHelper::setString(QLatin1String(prefs::kRefreshToken), text(m_device.refreshToken));
    // The flag and the value belong together: both are written, or neither when no background is
    // given.
    if (!storedBackground.isEmpty()) {
        CacheHelper::setBool(QLatin1String(prefs::kImageBackGroundType), true);
        CacheHelper::setString(QLatin1String(prefs::kImageBackGround), storedBackground);
    }
    // A failed close counts as failed seeding, and start() then writes no configuration.
    if (!CacheHelper::close()) {
        *error = QStringLiteral("cannot store the settings in ") + dataDir();
        return false;
    }
    return true;
}

ActivatedPlayerWorld::Json ActivatedPlayerWorld::config(const DevBackendProcess& backend,
                                                        const Options& options) const {
    const std::string origin = backend.origin();
    const bool probeAnswers = !options.probeFile.empty();
    Json config{{"baseUrl", backend.playerUrl()},
                {"cmsUrl", backend.cmsUrl()},
                {"elasticUrl", origin},
                {"elasticLogUserName", m_device.logUser},
                {"elasticLogPassword", m_device.logPassword},
                {"caFile", devBackendMaterial().caFile.toStdString()},
                // Offline: nothing listens on port 9, and the name never resolves.
                {"connectivityProbeUrl",
                 probeAnswers ? origin + "/files/" + options.probeFile : "https://127.0.0.1:9/"},
                {"connectivityProbeHost", probeAnswers ? "localhost" : "talvo-offline.invalid"},
                {"mqttBaseUrl", "localhost"}};
    // Runs last so that the caller's keys win. Each one replaces the whole value under its key;
    // nested objects are not merged.
    for (const auto& [key, value] : options.extraConfig.items()) {
        config[key] = value;
    }
    return config;
}

}  // namespace talvo::test
