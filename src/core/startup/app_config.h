#pragma once

#include <QString>

namespace talvo {

// The addresses and credentials of the backend, the broker and the search cluster, fixed once at
// start-up and read everywhere after.
class AppConfig {
  public:
    // The named settings of create(); every one defaults to "".
    struct Settings {
        QString baseUrl{};
        QString cmsUrl{};
        QString mqttBaseUrl{};
        QString elasticUrl{};
        QString elasticLogUserName{};
        QString elasticLogPassword{};
        QString elasticActivityIndex{};
    };

    QString cmsUrl;
    QString baseUrl;
    QString mqttBaseUrl;
    QString elasticUrl;
    QString elasticLogUserName;
    QString elasticLogPassword;
    QString logIndex;

    // Makes the record, stores elasticActivityIndex in logIndex and makes it the shared one.
    static const AppConfig& create(const Settings& settings);
    // The current configuration: seven empty texts until create() has run.
    static const AppConfig& shared();

    bool operator==(const AppConfig&) const = default;
};

}  // namespace talvo
