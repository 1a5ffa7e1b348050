/*
 * Simulated time for tests, which moves only when told to. The clock keeps a wall time and a
 * monotonic count; timers wait in a map sorted by their due time on the monotonic count. advance()
 * steps the clock from one due entry to the next and runs the actions on the caller's thread. Each
 * handle shares its entry with the map, so cancelling or destroying the handle withdraws the
 * timer.
 */
#include "support/fake_clock.h"

#include <cmath>

#include "core/runtime/error_guard.h"

namespace talvo::test {

FakeClock::FakeClock(const QDateTime& start) : m_wallMs(start.toMSecsSinceEpoch()) {}

QDateTime FakeClock::now() const {
    return QDateTime::fromMSecsSinceEpoch(m_wallMs);
}

void FakeClock::setNow(const QDateTime& instant) {
    m_wallMs = instant.toMSecsSinceEpoch();
}

void FakeClock::advanceMs(std::int64_t ms) {
    m_wallMs += ms;
    m_monotonicMs += ms;
}

// Leaves the monotonic count alone, so no timer comes nearer to its due time.
void FakeClock::jumpWallMs(std::int64_t ms) {
    m_wallMs += ms;
}

struct FakeTimers::Entry {
    std::int64_t dueMs = 0;
    // Breaks ties: entries due at the same millisecond run in the order they were scheduled.
    std::uint64_t sequence = 0;
    std::int64_t intervalMs = -1;  // -1: one-shot
    bool active = true;
    std::function<void()> action;
};

class FakeTimer final : public Timer {
  public:
    FakeTimer(FakeTimers& owner, std::shared_ptr<FakeTimers::Entry> entry,
              std::weak_ptr<bool> alive)
        : m_owner(owner), m_entry(std::move(entry)), m_alive(std::move(alive)) {}
    ~FakeTimer() override { cancel(); }
    void cancel() override {
        // A handle may outlive its FakeTimers; m_alive has expired then, and m_owner must not be
        // touched.
        if (m_entry->active && !m_alive.expired()) {
            m_owner.unschedule(m_entry);
        }
        m_entry->active = false;
    }
    bool isActive() const override { return m_entry->active; }

  private:
    FakeTimers& m_owner;
    std::shared_ptr<FakeTimers::Entry> m_entry;
    std::weak_ptr<bool> m_alive;
};

FakeTimers::FakeTimers(FakeClock& clock) : m_clock(clock), m_alive(std::make_shared<bool>(true)) {}

FakeTimers::~FakeTimers() = default;

// With the limit on, 2147483648 ms wraps to a negative number and is refused, while 4294967297 ms
// wraps to 1 and fires after 1 ms.
bool FakeTimers::qtDelay(std::chrono::milliseconds& delay) {
    if (!m_qtIntervalLimit) {
        return true;
    }
    const auto asInt = static_cast<std::int32_t>(delay.count());  // wraps, as int(ms) does
    if (asInt < 0) {
        ++m_refused;
        return false;
    }
    delay = std::chrono::milliseconds(asInt);
    return true;
}

TimerPtr FakeTimers::singleShot(std::chrono::milliseconds delay, std::function<void()> action) {
    auto entry = std::make_shared<Entry>();
    // The caller still gets a handle, but an inactive one whose action never runs.
    if (!qtDelay(delay)) {
        entry->active = false;
        return std::make_unique<FakeTimer>(*this, entry, m_alive);
    }
    entry->dueMs = m_clock.monotonicMs() + std::max<std::int64_t>(0, delay.count());
    entry->action = std::move(action);
    schedule(entry);
    return std::make_unique<FakeTimer>(*this, entry, m_alive);
}

TimerPtr FakeTimers::periodic(std::chrono::milliseconds interval, std::function<void()> action) {
    auto entry = std::make_shared<Entry>();
    if (!qtDelay(interval)) {
        entry->active = false;
        return std::make_unique<FakeTimer>(*this, entry, m_alive);
    }
    // At least 1 ms, since a zero interval would stay due forever and advance() would not end.
    entry->intervalMs = std::max<std::int64_t>(1, interval.count());
    entry->dueMs = m_clock.monotonicMs() + entry->intervalMs;
    entry->action = std::move(action);
    schedule(entry);
    return std::make_unique<FakeTimer>(*this, entry, m_alive);
}

void FakeTimers::schedule(const std::shared_ptr<Entry>& entry) {
    entry->sequence = m_nextSequence++;
    m_pending[{entry->dueMs, entry->sequence}] = entry;
}

void FakeTimers::unschedule(const std::shared_ptr<Entry>& entry) {
    // The key is rebuilt from the entry, so dueMs may change only while the entry is out of the
    // map.
    m_pending.erase({entry->dueMs, entry->sequence});
}

void FakeTimers::advance(std::chrono::milliseconds by) {
    const std::int64_t target = m_clock.monotonicMs() + std::max<std::int64_t>(0, by.count());
    // Timers that an action adds within the span run in this same call. A 100 ms periodic timer
    // and advance(250) give runs at 100 and 200, and the clock stops at 250.
    while (!m_pending.empty() && m_pending.begin()->first.first <= target) {
        auto entry = m_pending.begin()->second;
        m_pending.erase(m_pending.begin());
        if (entry->dueMs > m_clock.monotonicMs()) {
            m_clock.advanceMs(entry->dueMs - m_clock.monotonicMs());
        }
        if (entry->intervalMs > 0) {
            // Counted from the due time, so late runs add no drift, and rescheduled before the
            // action so that the action can cancel it.
            entry->dueMs += entry->intervalMs;
            schedule(entry);
        } else {
            entry->active = false;
        }
        auto action = entry->action;  // the action may cancel or destroy its own timer
        ErrorGuard::run("timer", action);
    }
    // An action may have moved the clock past the target already; it is never set back.
    if (target > m_clock.monotonicMs()) {
        m_clock.advanceMs(target - m_clock.monotonicMs());
    }
}

void FakeTimers::advance(double seconds) {
    advance(std::chrono::milliseconds(std::llround(seconds * 1000.0)));
}

int FakeTimers::pendingCount() const {
    return static_cast<int>(m_pending.size());
}

std::int64_t FakeTimers::nextDueMs() const {
    // A point on the monotonic count, not the time left; -1 when nothing is pending.
    return m_pending.empty() ? -1 : m_pending.begin()->first.first;
}

}  // namespace talvo::test
