#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace talvo {

class Clock;

// The controller's reactions to each online/offline value of the connectivity monitor (the
// initial one included). A loss is logged ("Device Offline") only once the connection is back.
class ConnectivityListener {
  public:
    // What the listener starts; every entry is required except where marked.
    struct Actions {
        std::function<void(const QString& activityType)> logActivity;
        std::function<bool()> deviceInfoStatus;  // the device report was accepted
        std::function<void()> sendDevicesInfo;
        std::function<bool()> storageStatInfoStatus;  // the storage report was accepted
        std::function<void()> storageStatPatch;
        std::function<void()> syncLocalLogs;
        std::function<void()> fetchScheduleIsolate;
        std::function<void(bool online)> setInternet;  // the controller's isInternet
        std::function<void()> getInternetStatus;       // the screen's badge
        std::function<void()> ensureRunner;            // optional
    };

    // Throws std::invalid_argument when a required action is missing.
    ConnectivityListener(Actions actions, const Clock& clock);

    void onValue(bool online);
    // The UTC time text of the loss not yet reported, if any.
    const std::optional<QString>& offlineSince() const { return m_offlineSince; }

  private:
    Actions m_actions;
    const Clock& m_clock;
    std::optional<QString> m_offlineSince;
};

}  // namespace talvo
