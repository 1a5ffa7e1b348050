/*
 * Builds the JSON record that reports the player's start and hands it to the activity logger, at
 * most once per process. The record is put together from the settings and the clock at the moment
 * of sending.
 */
#include "core/activation/app_start_log.h"

#include <atomic>

#include "core/schedule/time_rules.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/telemetry/activity_logger.h"

namespace talvo {

nlohmann::ordered_json AppStartLog::document(const Clock& clock) {
    nlohmann::ordered_json document;
    document["logType"] = "Splash-Screen";
    document["activityType"] = "Application On";
    document["logStatus"] = "INFO";
    document["deviceId"] = CacheHelper::getString(QString::fromLatin1(prefs::kId)).toStdString();
    document["company"] =
        CacheHelper::getString(QString::fromLatin1(prefs::kCompany)).toStdString();
    document["deviceStatus"] = "TALVO-Player Started";
    document["logIndex"] = AppConfig::shared().logIndex.toStdString();
    document["currentTime"] = currentDateTimeUTC(clock).toStdString();
    return document;
}

bool AppStartLog::sendOnce(ActivityLogger& logger, const Clock& clock) {
    static std::atomic<bool> sent{false};
    // Setting the flag and reading its old value is one atomic step, so of two callers arriving
    // together only one sees false and sends.
    if (sent.exchange(true)) {
        return false;
    }
    logger.elasticLogFunction(document(clock));
    return true;
}

}  // namespace talvo
