#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime/clock.h"

namespace talvo {

// A pending one-shot or periodic timer. Destroying it cancels it.
class Timer {
  public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

using TimerPtr = std::unique_ptr<Timer>;

// Makes timers on the calling thread. Actions run under the error guard: an exception ends that
// action only. Any delay is allowed, however far.
class TimerFactory {
  public:
    virtual ~TimerFactory() = default;
    virtual TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    virtual TimerPtr periodic(std::chrono::milliseconds interval, std::function<void()> action) = 0;
};

// Timers of any length on a base whose timers may not be longer than `maxStep`: a longer delay
// runs as a chain of steps of at most `maxStep` on the base, measured on the clock's monotonic
// time, and the action runs once the whole delay has passed. Shorter timers are the base's own.
class SteppedTimerFactory final : public TimerFactory {
  public:
    // A day: well inside QTimer's int of milliseconds (24.8 days).
    static constexpr std::chrono::milliseconds kMaxStep{std::chrono::hours(24)};

    SteppedTimerFactory(TimerFactory& base, const Clock& clock,
                        std::chrono::milliseconds maxStep = kMaxStep);

    TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> action) override;
    TimerPtr periodic(std::chrono::milliseconds interval, std::function<void()> action) override;

  private:
    TimerFactory& m_base;
    const Clock& m_clock;
    std::chrono::milliseconds m_maxStep;
};

// Production timers: QTimer with Qt::PreciseTimer (a coarse timer may be 5 % late). QTimer takes
// its interval as an int of milliseconds, so a delay of 24.8 days or more would be refused or
// wrap; such timers run in steps of at most `maxStep` (see SteppedTimerFactory).
class QtTimerFactory final : public TimerFactory {
  public:
    explicit QtTimerFactory(std::chrono::milliseconds maxStep = SteppedTimerFactory::kMaxStep);
    ~QtTimerFactory() override;

    TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> action) override;
    TimerPtr periodic(std::chrono::milliseconds interval, std::function<void()> action) override;

  private:
    class Single;
    std::unique_ptr<Single> m_single;
    SystemClock m_clock;
    SteppedTimerFactory m_stepped;
};

}  // namespace talvo
