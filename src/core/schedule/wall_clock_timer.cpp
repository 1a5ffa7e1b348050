#include "core/schedule/wall_clock_timer.h"

#include <algorithm>
#include <chrono>

namespace talvo {

WallClockTimer::WallClockTimer(const Clock& clock, TimerFactory& timers)
    : m_clock(clock), m_timers(timers) {}

void WallClockTimer::arm(const QDateTime& instant, std::function<void()> action) {
    m_instant = instant;
    m_action = std::move(action);
    m_armed = true;
    schedule();
}

void WallClockTimer::cancel() {
    m_armed = false;
    m_action = nullptr;
    if (m_timer) {
        m_timer->cancel();
    }
}

void WallClockTimer::rearm() {
    if (m_armed) {
        schedule();
    }
}

void WallClockTimer::schedule() {
    // Whole milliseconds to the instant; never less, so the action is never early.
    const qint64 delayMs = std::max<qint64>(0, m_clock.now().msecsTo(m_instant));
    m_timer = m_timers.singleShot(std::chrono::milliseconds(delayMs), [this] { fire(); });
}

void WallClockTimer::fire() {
    if (!m_armed) {
        return;
    }
    if (m_clock.now() < m_instant) {
        schedule();
        return;
    }
    m_armed = false;
    // The action may arm this timer again.
    auto action = std::move(m_action);
    m_action = nullptr;
    if (action) {
        action();
    }
}

}  // namespace talvo
