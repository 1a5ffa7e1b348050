#pragma once

#include "platform/service_notifier.h"

#include <sys/types.h>
#include <optional>
#include <string_view>

namespace talvo {

// sd_notify(3) of libsystemd, and the watchdog settings from WATCHDOG_USEC and WATCHDOG_PID. The
// environment is read at each call and left in place (a child process the player starts is not
// the service; the manager's NotifyAccess decides whether it may speak for it).
class SystemdServiceNotifier final : public ServiceNotifier {
  public:
    bool notify(const QByteArray& assignments) override;
    std::chrono::microseconds watchdogTimeout() const override;

    // The watchdog time-out from the values of WATCHDOG_USEC and WATCHDOG_PID (nullopt: unset).
    // The manager names its main process in WATCHDOG_PID; in the kiosk that is the compositor,
    // which starts the player, so the player pings when it is that process or its child.
    static std::chrono::microseconds watchdogTimeoutFor(std::optional<std::string_view> usec,
                                                        std::optional<std::string_view> pid,
                                                        pid_t ownPid, pid_t parentPid);
};

}  // namespace talvo
