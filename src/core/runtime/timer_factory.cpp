/*
 * Builds timers on QTimer whose delay may exceed what an int of milliseconds can hold, about 24.8
 * days. QtTimerFactory sends each request to a SteppedTimerFactory, which passes short delays to
 * Single's plain QtTimer and wraps longer ones in a SteppedTimer. That one arms one-shots of at
 * most one step until the monotonic clock reaches the due time. In both timer classes the action
 * runs under ErrorGuard. SteppedTimer holds its base factory and clock by reference, so they must
 * outlive it.
 */
#include "core/runtime/timer_factory.h"

#include <QTimer>
#include <algorithm>
#include <limits>

#include "core/runtime/error_guard.h"

namespace talvo {
namespace {

using std::chrono::milliseconds;

class QtTimer final : public Timer {
  public:
    QtTimer(milliseconds delay, bool repeat, std::function<void()> action)
        : m_action(std::move(action)) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(!repeat);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // Copy first: the action may destroy this timer.
            auto copy = m_action;
            ErrorGuard::run("timer", copy);
        });
        // QTimer's interval is an int: the factory hands it steps that fit.
        m_timer.start(static_cast<int>(std::max<milliseconds::rep>(delay.count(), 0)));
    }
    void cancel() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

  private:
    QTimer m_timer;
    std::function<void()> m_action;
};

// One timer longer than a step: each step ends on the base, and the action runs once the
// monotonic clock has reached the due time.
class SteppedTimer final : public Timer {
  public:
    // Fixes the due time at creation, so that late steps do not add up. With a step of 1000 ms and
    // a delay of 2500 ms, the steps are 1000, 1000 and 500.
    SteppedTimer(TimerFactory& base, const Clock& clock, milliseconds maxStep, milliseconds delay,
                 bool repeat, std::function<void()> action)
        : m_base(base),
          m_clock(clock),
          m_maxStep(maxStep),
          m_intervalMs(repeat ? delay.count() : 0),
          m_dueMs(clock.monotonicMs() + delay.count()),
          m_action(std::move(action)) {
        armStep();
    }
    void cancel() override {
        m_active = false;
        if (m_step) {
            m_step->cancel();
        }
    }
    bool isActive() const override { return m_active; }

  private:
    void armStep() {
        const std::int64_t remainingMs = std::max<std::int64_t>(0, m_dueMs - m_clock.monotonicMs());
        m_step =
            m_base.singleShot(milliseconds(std::min<std::int64_t>(remainingMs, m_maxStep.count())),
                              [this] { stepEnded(); });
    }
    void stepEnded() {
        // Covers a step that still ends after cancel().
        if (!m_active) {
            return;
        }
        // The clock decides whether the timer is due, not the number of steps, so a step that ends
        // early is simply followed by another.
        if (m_clock.monotonicMs() < m_dueMs) {
            armStep();
            return;
        }
        // Both branches finish the bookkeeping before the action, so that a cancel() or a
        // destruction inside it holds. The next turn counts from the due time, not from now, so a
        // late run causes no drift; after a long hold-up the missed turns follow at once.
        if (m_intervalMs > 0) {
            m_dueMs += m_intervalMs;
            armStep();
        } else {
            m_active = false;
        }
        // Copy first: the action may destroy this timer.
        auto copy = m_action;
        ErrorGuard::run("timer", copy);
    }

    TimerFactory& m_base;
    const Clock& m_clock;
    milliseconds m_maxStep;
    // 0 marks a one-shot. The factory builds a SteppedTimer only for delays above m_maxStep, which
    // is at least 1 ms, so a repeating interval is above 0.
    std::int64_t m_intervalMs;
    std::int64_t m_dueMs;
    std::function<void()> m_action;
    TimerPtr m_step;
    bool m_active = true;
};

}  // namespace

// At least 1 ms, because with a step of 0 a SteppedTimer would arm empty steps until the due time.
SteppedTimerFactory::SteppedTimerFactory(TimerFactory& base, const Clock& clock,
                                         milliseconds maxStep)
    : m_base(base), m_clock(clock), m_maxStep(std::max(maxStep, milliseconds(1))) {}

TimerPtr SteppedTimerFactory::singleShot(milliseconds delay, std::function<void()> action) {
    if (delay <= m_maxStep) {
        return m_base.singleShot(delay, std::move(action));
    }
    return std::make_unique<SteppedTimer>(m_base, m_clock, m_maxStep, delay, false,
                                          std::move(action));
}

TimerPtr SteppedTimerFactory::periodic(milliseconds interval, std::function<void()> action) {
    if (interval <= m_maxStep) {
        return m_base.periodic(interval, std::move(action));
    }
    return std::make_unique<SteppedTimer>(m_base, m_clock, m_maxStep, interval, true,
                                          std::move(action));
}

// The bare QTimers, each within one step.
class QtTimerFactory::Single final : public TimerFactory {
  public:
    TimerPtr singleShot(milliseconds delay, std::function<void()> action) override {
        return std::make_unique<QtTimer>(delay, false, std::move(action));
    }
    TimerPtr periodic(milliseconds interval, std::function<void()> action) override {
        return std::make_unique<QtTimer>(interval, true, std::move(action));
    }
};

// Limited to the largest int, so that QtTimer's cast cannot overflow.
QtTimerFactory::QtTimerFactory(milliseconds maxStep)
    : m_single(std::make_unique<Single>()),
      m_stepped(*m_single, m_clock,
                std::min(maxStep, milliseconds(std::numeric_limits<int>::max()))) {}

// Defined here, where Single is a complete type, as deleting it needs.
QtTimerFactory::~QtTimerFactory() = default;

TimerPtr QtTimerFactory::singleShot(milliseconds delay, std::function<void()> action) {
    return m_stepped.singleShot(delay, std::move(action));
}

TimerPtr QtTimerFactory::periodic(milliseconds interval, std::function<void()> action) {
    return m_stepped.periodic(interval, std::move(action));
}

}  // namespace talvo
