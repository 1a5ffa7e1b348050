/*
 * Reports the player's state to the service manager through the notifier. The setters store their
 * value and call sendStatus(), which rebuilds the whole line and sends it only when it differs
 * from the last one sent. They may be called before ready(), and then send a status without
 * "READY=1". The watchdog pings run apart from this, on their own timer.
 */
#include "core/startup/service_status.h"

#include <algorithm>

#include "core/runtime/logging.h"
#include "platform/service_notifier.h"

namespace talvo {

ServiceStatus::ServiceStatus(ServiceNotifier& notifier, TimerFactory& timers)
    : m_notifier(notifier), m_timers(timers) {}

std::chrono::milliseconds ServiceStatus::startWatchdog() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const std::chrono::microseconds timeout = m_notifier.watchdogTimeout();
    // No time-out means no pings, and a timer from an earlier call is dropped.
    if (timeout.count() <= 0) {
        m_watchdog.reset();
        return milliseconds(0);
    }
    // A time-out of 30 s gives a ping every 15 s. One below 2 ms would be cut to an interval of 0
    // ms, hence the minimum of 1 ms.
    const milliseconds interval =
        std::max(milliseconds(1), duration_cast<milliseconds>(timeout / 2));
    m_watchdog = m_timers.periodic(interval, [this] { m_notifier.notify("WATCHDOG=1"); });
    qCInfo(lcStartup) << "service watchdog: a ping every" << interval.count() << "ms";
    return interval;
}

void ServiceStatus::ready() {
    if (m_ready) {
        return;
    }
    m_ready = true;
    // Remembered so that a later setter that leaves the line unchanged sends nothing.
    m_lastSent = statusLine();
    m_notifier.notify("READY=1\nSTATUS=" + m_lastSent.toUtf8());
}

void ServiceStatus::setRoute(const QString& route) {
    m_route = oneLine(route);
    sendStatus();
}

void ServiceStatus::setSchedule(const QString& name) {
    m_schedule = oneLine(name);
    sendStatus();
}

void ServiceStatus::setOnline(bool online) {
    m_online = online;
    sendStatus();
}

void ServiceStatus::setVideoDecoding(const QString& decoding) {
    m_videoDecoding = oneLine(decoding);
    sendStatus();
}

QString ServiceStatus::statusLine() const {
    const QString schedule = m_schedule.isEmpty()
                                 ? QStringLiteral("no schedule")
                                 : QStringLiteral("\"%1\" on screen").arg(m_schedule);
    // The texts are filled in together, so a schedule named "%3" is shown as written.
    QString line = QStringLiteral("%1: %2, %3")
                       .arg(m_route, schedule,
                            m_online ? QStringLiteral("online") : QStringLiteral("offline"));
    if (!m_videoDecoding.isEmpty()) {
        line += QStringLiteral(", video: ") + m_videoDecoding;
    }
    return line;
}

QString ServiceStatus::oneLine(const QString& text) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), kMaxNameLength));
    for (const QChar c : text) {
        // Reached only when another character follows the first 120: a text of 120 stays whole,
        // one of 121 keeps 119 and ends with the ellipsis.
        if (out.size() == kMaxNameLength) {
            out[kMaxNameLength - 1] = QChar(0x2026);  // …
            break;
        }
        const char16_t u = c.unicode();
        // C0 and C1 controls, and the Unicode line and paragraph separators.
        const bool control = u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029;
        out.append(control ? QChar(u' ') : c);
    }
    return out;
}

void ServiceStatus::sendStatus() {
    const QString line = statusLine();
    if (line == m_lastSent) {
        return;
    }
    m_lastSent = line;
    m_notifier.notify("STATUS=" + line.toUtf8());
}

}  // namespace talvo
