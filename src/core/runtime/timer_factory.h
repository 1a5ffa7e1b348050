#pragma once

#include <chrono>
#include <functional>
#include <memory>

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
// action only.
class TimerFactory {
  public:
    virtual ~TimerFactory() = default;
    virtual TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    virtual TimerPtr periodic(std::chrono::milliseconds interval, std::function<void()> action) = 0;
};

// Production timers: QTimer with Qt::PreciseTimer (a coarse timer may be 5 % late).
class QtTimerFactory final : public TimerFactory {
  public:
    TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> action) override;
    TimerPtr periodic(std::chrono::milliseconds interval, std::function<void()> action) override;
};

}  // namespace talvo
