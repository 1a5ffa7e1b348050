#pragma once

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"

namespace talvo::test {

// A clock that only moves when a test moves it.
class FakeClock final : public Clock {
  public:
    // Starts at the given instant (any time spec; reported in local time).
    explicit FakeClock(const QDateTime& start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));

    QDateTime now() const override;
    std::int64_t monotonicMs() const override { return m_monotonicMs; }

    void setNow(const QDateTime& instant);  // sets the wall clock only (a jump)
    void advanceMs(std::int64_t ms);        // moves both clocks
    void jumpWallMs(std::int64_t ms);       // moves the wall clock only (NTP correction)

  private:
    std::int64_t m_wallMs;
    std::int64_t m_monotonicMs = 0;
};

// Timers in virtual time: advance() fires the due timers in order of their due time (creation
// order on ties), moving the clock to each one's instant first.
class FakeTimers final : public TimerFactory {
  public:
    explicit FakeTimers(FakeClock& clock);
    ~FakeTimers() override;

    TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> action) override;
    TimerPtr periodic(std::chrono::milliseconds interval, std::function<void()> action) override;

    void advance(std::chrono::milliseconds by);
    void advance(double seconds);
    // Fires the timers that are due now (zero-delay timers) without moving the clock.
    void runDue() { advance(std::chrono::milliseconds(0)); }

    // Models a bare QTimer, whose interval is an int of milliseconds: a delay of 2^31 ms (24.8
    // days) or more wraps as that conversion does, and a negative result is refused (the timer
    // never fires; refusedCount() counts it). Off by default: the player's TimerFactory takes any
    // delay.
    void setQtIntervalLimit(bool on) { m_qtIntervalLimit = on; }
    int refusedCount() const { return m_refused; }

    int pendingCount() const;
    // Monotonic instant of the next pending timer, or -1 when none.
    std::int64_t nextDueMs() const;

    struct Entry;

  private:
    friend class FakeTimer;
    FakeClock& m_clock;
    std::uint64_t m_nextSequence = 0;
    // Keyed by (due monotonic ms, sequence).
    std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> m_pending;
    std::shared_ptr<bool> m_alive;
    bool m_qtIntervalLimit = false;
    int m_refused = 0;

    // The delay as a bare QTimer takes it; false when it would refuse it.
    bool qtDelay(std::chrono::milliseconds& delay);

    void schedule(const std::shared_ptr<Entry>& entry);
    void unschedule(const std::shared_ptr<Entry>& entry);
};

}  // namespace talvo::test
