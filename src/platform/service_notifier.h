#pragma once

#include <QByteArray>
#include <chrono>
#include <memory>

namespace talvo {

// The service manager's notification channel (systemd's sd_notify on Linux): the player tells it
// that it is ready, what it is doing, and that its event loop still turns. When the process was
// not started by a service manager, sending does nothing.
class ServiceNotifier {
  public:
    virtual ~ServiceNotifier() = default;

    // Sends newline-separated assignments ("READY=1", "STATUS=...", "WATCHDOG=1"). False when
    // there is no manager to tell or the message could not be sent.
    virtual bool notify(const QByteArray& assignments) = 0;
    // The watchdog time-out the manager expects pings within; zero when it watches nothing.
    virtual std::chrono::microseconds watchdogTimeout() const = 0;
};

// The notifier of this operating system (Linux: libsystemd, from NOTIFY_SOCKET and
// WATCHDOG_USEC); elsewhere one that sends nothing.
std::unique_ptr<ServiceNotifier> makeServiceNotifier();

}  // namespace talvo
