/*
 * Fills and hands out the one process-wide configuration record, and registers the search
 * cluster's password with the logging code.
 */
#include "core/startup/app_config.h"

#include "core/runtime/logging.h"

namespace talvo {
namespace {
AppConfig& sharedInstance() {
    static AppConfig instance;
    return instance;
}
}  // namespace

const AppConfig& AppConfig::create(const Settings& settings) {
    // Overwritten in place, so references obtained earlier from shared() stay valid and show the
    // new values after another create().
    AppConfig& config = sharedInstance();
    config.baseUrl = settings.baseUrl;
    config.cmsUrl = settings.cmsUrl;
    config.mqttBaseUrl = settings.mqttBaseUrl;
    config.elasticUrl = settings.elasticUrl;
    config.elasticLogUserName = settings.elasticLogUserName;
    config.elasticLogPassword = settings.elasticLogPassword;
    config.logIndex = settings.elasticActivityIndex;
    logging::registerSecret(config.elasticLogPassword);
    return config;
}

const AppConfig& AppConfig::shared() {
    return sharedInstance();
}

}  // namespace talvo
