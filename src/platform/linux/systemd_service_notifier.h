#pragma once

#include "platform/service_notifier.h"

namespace talvo {

// sd_notify(3) and sd_watchdog_enabled(3) of libsystemd. The environment is read at each call
// and left in place (a child process the player starts is not the service's main process; the
// manager's NotifyAccess decides whether it may speak for it).
class SystemdServiceNotifier final : public ServiceNotifier {
  public:
    bool notify(const QByteArray& assignments) override;
    std::chrono::microseconds watchdogTimeout() const override;
};

}  // namespace talvo
