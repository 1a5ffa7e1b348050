/*
 * Passes each online or offline value on to the supplied actions. A return runs the reports, the
 * log re-send and the schedule fetch in a fixed order, while a loss only stores a time text. Both
 * paths then end in the same flag, badge and runner steps. The two status queries decide whether a
 * report is sent again on a later return.
 */
#include "core/telemetry/connectivity_listener.h"

#include <stdexcept>

#include "core/runtime/error_guard.h"
#include "core/schedule/time_rules.h"

namespace talvo {

ConnectivityListener::ConnectivityListener(Actions actions, const Clock& clock)
    : m_actions(std::move(actions)), m_clock(clock) {
    // Checked once here, so onValue can call these without testing them. ensureRunner is left out
    // because it may be empty.
    if (!m_actions.logActivity || !m_actions.deviceInfoStatus || !m_actions.sendDevicesInfo ||
        !m_actions.storageStatInfoStatus || !m_actions.storageStatPatch ||
        !m_actions.syncLocalLogs || !m_actions.fetchScheduleIsolate || !m_actions.setInternet ||
        !m_actions.getInternetStatus) {
        throw std::invalid_argument("ConnectivityListener: an action is missing");
    }
}

void ConnectivityListener::onValue(bool online) {
    // Each step stands alone: one that throws does not keep the others from running.
    if (online) {
        if (m_offlineSince) {
            // Cleared before logging, so a log call that throws is not repeated at the next online
            // value.
            m_offlineSince.reset();
            ErrorGuard::run("log offline",
                            [&] { m_actions.logActivity(QStringLiteral("Device Offline")); });
        }
        ErrorGuard::run("device report", [&] {
            if (!m_actions.deviceInfoStatus()) {
                m_actions.sendDevicesInfo();
                m_actions.logActivity(QStringLiteral("Device Info Received"));
            }
        });
        ErrorGuard::run("storage report", [&] {
            if (!m_actions.storageStatInfoStatus()) {
                m_actions.storageStatPatch();
            }
        });
        ErrorGuard::run("sync logs", [&] { m_actions.syncLocalLogs(); });
        ErrorGuard::run("fetch", [&] { m_actions.fetchScheduleIsolate(); });
    } else {
        m_offlineSince = currentDateTimeUTC(m_clock);
    }
    // The flag is set before the badge is refreshed, so a badge that reads it finds the new value.
    ErrorGuard::run("internet flag", [&] { m_actions.setInternet(online); });
    ErrorGuard::run("internet badge", [&] { m_actions.getInternetStatus(); });
    if (m_actions.ensureRunner) {
        ErrorGuard::run("runner", [&] { m_actions.ensureRunner(); });
    }
}

}  // namespace talvo
