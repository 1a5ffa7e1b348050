// A player that starts straight on the partition screen: the development backend knows the device
// as activated with tokens valid from the start, and the data folder holds the settings an earlier
// activation left. Shared by the screen tests and the screen benchmarks.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <string>

#include "support/dev_backend_process.h"

namespace talvo::test {

class ActivatedPlayerWorld {
  public:
    using Json = nlohmann::ordered_json;

    // The device as the backend and the settings know it, and the log writer's login.
    struct Device {
        std::string identity;
        std::string deviceId;
        std::string accessToken;
        std::string refreshToken;
        std::string logUser;
        std::string logPassword;
    };

    struct Options {
        // The file (under the backend's files) the connectivity probe fetches; empty for a probe
        // that never answers, so the player counts itself offline.
        std::string probeFile;
        // Stored as the idle view's background when not empty.
        QString storedBackground;
        // Keys set in the configuration over the ones made here.
        Json extraConfig = Json::object();
        // The backend's faults (its scenario's "faults").
        Json faults = Json::array();
    };

    // `root` holds the content files (files/), the data folder (data/) and config.json.
    ActivatedPlayerWorld(Device device, QString root);

    QString filesDir() const;
    QString dataDir() const;
    QString configFile() const;
    const Device& device() const { return m_device; }

    // The backend's scenario: the activated device, its preset tokens, the log writer,
    // `schedules` (compact form) and `faults`.
    Json scenario(const Json& schedules, const Json& faults = Json::array()) const;

    // Starts `backend` with the scenario, serving the files folder, seeds the data folder and
    // writes the configuration. False with the reason in `error`; the caller stops `backend`.
    bool start(DevBackendProcess& backend, const Json& schedules, const Options& options,
               QString* error) const;

  private:
    bool seedSettings(const QString& storedBackground, QString* error) const;
    Json config(const DevBackendProcess& backend, const Options& options) const;

    Device m_device;
    QString m_root;
};

}  // namespace talvo::test
