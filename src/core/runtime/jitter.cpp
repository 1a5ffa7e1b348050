/*
 * Draws random delays around a mean and builds a periodic timer from them. One mutex guards both
 * the percentage and the engine, because a draw changes the engine's state. JitteredPeriodic asks
 * spread() for each interval and chains one-shot timers from the given factory, so the factory and
 * the Jitter must outlive it.
 */
#include "core/runtime/jitter.h"

#include <algorithm>

namespace talvo {

Jitter::Jitter(int percent, std::uint64_t seed)
    : m_percent(std::clamp(percent, 0, kMaxPercent)), m_engine(seed) {}

Jitter& Jitter::process() {
    static Jitter jitter;
    return jitter;
}

std::uint64_t Jitter::randomSeed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

void Jitter::setPercent(int percent) {
    const std::lock_guard lock(m_mutex);
    m_percent = std::clamp(percent, 0, kMaxPercent);
}

int Jitter::percent() const {
    const std::lock_guard lock(m_mutex);
    return m_percent;
}

// Whole-number arithmetic: a mean of 1000 ms at 20 % gives a width of 200 and a delay of 800 to
// 1200 ms. At 4 ms the width rounds down to 0 and the mean comes back unchanged, as does a zero or
// negative mean.
std::chrono::milliseconds Jitter::spread(std::chrono::milliseconds mean) {
    const std::lock_guard lock(m_mutex);
    const std::int64_t width = mean.count() * m_percent / 100;
    if (width <= 0) {
        return mean;
    }
    std::uniform_int_distribution<std::int64_t> draw(-width, width);
    return mean + std::chrono::milliseconds(draw(m_engine));
}

std::chrono::milliseconds Jitter::upTo(std::chrono::milliseconds most) {
    const std::lock_guard lock(m_mutex);
    // The distribution needs a lower bound that is not above the upper one, so a negative limit
    // gives 0.
    if (most.count() <= 0) {
        return std::chrono::milliseconds(0);
    }
    std::uniform_int_distribution<std::int64_t> draw(0, most.count());
    return std::chrono::milliseconds(draw(m_engine));
}

Jitter& jitterOr(Jitter* jitter) {
    return jitter != nullptr ? *jitter : Jitter::process();
}

namespace {

// A chain of one-shot timers, each armed with a freshly drawn interval before the action runs
// (the action may cancel or destroy this timer).
class JitteredPeriodic final : public Timer {
  public:
    JitteredPeriodic(TimerFactory& timers, Jitter& jitter, std::chrono::milliseconds interval,
                     std::function<void()> action)
        : m_timers(timers), m_jitter(jitter), m_interval(interval), m_action(std::move(action)) {
        arm();
    }
    void cancel() override { m_next.reset(); }
    bool isActive() const override { return m_next && m_next->isActive(); }

  private:
    void arm() {
        // Replacing m_next destroys the one-shot whose callback is running, so the factory's
        // timers must allow that.
        m_next = m_timers.singleShot(m_jitter.spread(m_interval), [this] {
            arm();
            // A copy, because the action may destroy this object and m_action with it.
            auto copy = m_action;
            copy();
        });
    }

    TimerFactory& m_timers;
    Jitter& m_jitter;
    std::chrono::milliseconds m_interval;
    std::function<void()> m_action;
    TimerPtr m_next;
};

}  // namespace

TimerPtr jitteredPeriodic(TimerFactory& timers, Jitter& jitter, std::chrono::milliseconds interval,
                          std::function<void()> action) {
    return std::make_unique<JitteredPeriodic>(timers, jitter, interval, std::move(action));
}

}  // namespace talvo
