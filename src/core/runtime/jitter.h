#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>

#include "core/runtime/timer_factory.h"

namespace talvo {

// Random spread of the retries and periodic cycles that every screen of a fleet would otherwise
// run in step (after a broker restart or a site-wide power cut): each delay is drawn uniformly
// within +/- `percent` of its mean, so the mean stays the configured value. Percent 0 gives the
// fixed values.
class Jitter {
  public:
    static constexpr int kDefaultPercent = 20;
    static constexpr int kMaxPercent = 50;

    // `percent` is kept within 0..kMaxPercent.
    explicit Jitter(int percent = 0, std::uint64_t seed = randomSeed());

    // The process's own, for objects given none: 0 % until the start-up sets the configured value.
    static Jitter& process();
    static std::uint64_t randomSeed();

    void setPercent(int percent);
    int percent() const;
    // A delay within mean * (1 +/- percent/100).
    std::chrono::milliseconds spread(std::chrono::milliseconds mean);
    // A delay from 0 to `most`, both included.
    std::chrono::milliseconds upTo(std::chrono::milliseconds most);

  private:
    mutable std::mutex m_mutex;
    int m_percent;
    std::mt19937_64 m_engine;
};

// `jitter`, or the process's own when null.
Jitter& jitterOr(Jitter* jitter);

// A periodic timer whose every interval is drawn anew from `jitter` around `interval`.
TimerPtr jitteredPeriodic(TimerFactory& timers, Jitter& jitter, std::chrono::milliseconds interval,
                          std::function<void()> action);

}  // namespace talvo
