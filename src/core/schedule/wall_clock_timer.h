#pragma once

#include <QDateTime>
#include <functional>

#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"

namespace talvo {

// A one-shot timer for a wall-clock instant. It never runs its action before the instant: when
// the underlying timer fires early (or the wall clock was set back), it waits for the rest.
// rearm() recomputes the delay from the wall clock, for use after the wall clock has jumped.
class WallClockTimer {
  public:
    WallClockTimer(const Clock& clock, TimerFactory& timers);
    WallClockTimer(const WallClockTimer&) = delete;
    WallClockTimer& operator=(const WallClockTimer&) = delete;

    // Replaces any pending action. An instant that has passed runs the action on the next turn.
    void arm(const QDateTime& instant, std::function<void()> action);
    void cancel();
    void rearm();

    bool isArmed() const { return m_armed; }
    const QDateTime& instant() const { return m_instant; }

  private:
    void schedule();
    void fire();

    const Clock& m_clock;
    TimerFactory& m_timers;
    TimerPtr m_timer;
    QDateTime m_instant;
    std::function<void()> m_action;
    bool m_armed = false;
};

}  // namespace talvo
