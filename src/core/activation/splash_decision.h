#pragma once

#include <QString>
#include <chrono>
#include <functional>

#include "core/runtime/timer_factory.h"

namespace talvo {

// The start screen's decision: the activation flag "is_activate" is read once, when the screen
// starts; 3 seconds later (and one more turn of the event loop) the device goes to the player
// when it was true and to activation otherwise. Destroying the decision before then cancels it.
class SplashDecision {
  public:
    static constexpr std::chrono::seconds kWait{3};

    // `navigate` receives the route name; it may destroy this object.
    SplashDecision(TimerFactory& timers, std::function<void(const QString& route)> navigate);
    ~SplashDecision();
    SplashDecision(const SplashDecision&) = delete;
    SplashDecision& operator=(const SplashDecision&) = delete;

    // Reads the flag and arms the timer (once; later calls do nothing).
    void start();

    // The identity line under the splash picture ("" when no identity is stored).
    static QString identityLine();

    bool isStarted() const { return m_started; }

  private:
    TimerFactory& m_timers;
    std::function<void(const QString&)> m_navigate;
    bool m_started = false;
    bool m_activated = false;
    TimerPtr m_timer;
    TimerPtr m_moveTimer;
};

}  // namespace talvo
