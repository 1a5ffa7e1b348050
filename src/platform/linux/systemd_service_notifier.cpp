#include "platform/linux/systemd_service_notifier.h"

#include <systemd/sd-daemon.h>

namespace talvo {

bool SystemdServiceNotifier::notify(const QByteArray& assignments) {
    return sd_notify(0, assignments.constData()) > 0;
}

std::chrono::microseconds SystemdServiceNotifier::watchdogTimeout() const {
    uint64_t usec = 0;
    // Positive only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, names this process.
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

std::unique_ptr<ServiceNotifier> makeServiceNotifier() {
    return std::make_unique<SystemdServiceNotifier>();
}

}  // namespace talvo
