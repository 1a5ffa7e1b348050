/*
 * Sends state messages to the service manager and works out the watchdog time-out, where zero
 * means that no pings are due. The environment and process ids are read in watchdogTimeout, so
 * watchdogTimeoutFor decides from its arguments alone.
 */
#include "platform/linux/systemd_service_notifier.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <charconv>
#include <cstdlib>

namespace talvo {

namespace {

// The whole text must be used up: from_chars would read "30s" as 30, but it stops before the end,
// so the result is nothing.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

// The 0 keeps NOTIFY_SOCKET set, so later calls still find the manager.
bool SystemdServiceNotifier::notify(const QByteArray& assignments) {
    return sd_notify(0, assignments.constData()) > 0;
}

std::chrono::microseconds SystemdServiceNotifier::watchdogTimeout() const {
    return watchdogTimeoutFor(environment("WATCHDOG_USEC"), environment("WATCHDOG_PID"), getpid(),
                              getppid());
}

std::chrono::microseconds SystemdServiceNotifier::watchdogTimeoutFor(
    std::optional<std::string_view> usec, std::optional<std::string_view> pid, pid_t ownPid,
    pid_t parentPid) {
    const auto none = std::chrono::microseconds(0);
    if (!usec) {
        return none;
    }
    const auto timeout = wholeNumber<std::int64_t>(*usec);
    if (!timeout || *timeout <= 0) {
        return none;
    }
    // With own pid 812 and parent 800, a value of "800" keeps the time-out and "799" gives zero;
    // an unset one accepts whichever process asks.
    if (pid) {
        const auto watched = wholeNumber<pid_t>(*pid);
        if (!watched || *watched <= 0 || (*watched != ownPid && *watched != parentPid)) {
            return none;
        }
    }
    return std::chrono::microseconds(*timeout);
}

std::unique_ptr<ServiceNotifier> makeServiceNotifier() {
    return std::make_unique<SystemdServiceNotifier>();
}

}  // namespace talvo
