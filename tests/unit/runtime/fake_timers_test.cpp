#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/runtime/error_guard.h"
#include "support/fake_clock.h"

using namespace std::chrono_literals;
using talvo::test::FakeClock;
using talvo::test::FakeTimers;

TEST(FakeTimers, FiresDueTimersInOrderAndMovesTheClockToEach) {
    FakeClock clock;
    FakeTimers timers(clock);
    const auto start = clock.now();
    std::vector<std::pair<int, qint64>> fired;
    auto late = timers.singleShot(3s, [&] { fired.emplace_back(3, start.secsTo(clock.now())); });
    auto early = timers.singleShot(1s, [&] { fired.emplace_back(1, start.secsTo(clock.now())); });
    auto tie = timers.singleShot(1s, [&] { fired.emplace_back(11, start.secsTo(clock.now())); });
    timers.advance(2.0);
    EXPECT_EQ(fired, (std::vector<std::pair<int, qint64>>{{1, 1}, {11, 1}}));
    EXPECT_EQ(start.secsTo(clock.now()), 2);
    timers.advance(5.0);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[2], std::make_pair(3, qint64{3}));
    EXPECT_FALSE(late->isActive());
}

TEST(FakeTimers, CancelledAndDestroyedTimersNeverFire) {
    FakeClock clock;
    FakeTimers timers(clock);
    int count = 0;
    auto cancelled = timers.singleShot(1s, [&] { ++count; });
    cancelled->cancel();
    {
        auto dropped = timers.singleShot(1s, [&] { ++count; });
    }
    timers.advance(10.0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST(FakeTimers, TimersArmedWhileFiringRunWithinTheSameAdvance) {
    FakeClock clock;
    FakeTimers timers(clock);
    std::vector<int> order;
    talvo::TimerPtr second;
    auto first = timers.singleShot(1s, [&] {
        order.push_back(1);
        second = timers.singleShot(1s, [&] { order.push_back(2); });
    });
    timers.advance(2.0);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(FakeTimers, PeriodicTimerRepeatsUntilCancelled) {
    FakeClock clock;
    FakeTimers timers(clock);
    int count = 0;
    talvo::TimerPtr periodic = timers.periodic(10s, [&] {
        if (++count == 3) {
            periodic->cancel();
        }
    });
    timers.advance(100.0);
    EXPECT_EQ(count, 3);
}

TEST(FakeTimers, AnExceptionEndsOnlyThatTimerAction) {
    FakeClock clock;
    FakeTimers timers(clock);
    std::vector<talvo::CapturedError> reported;
    auto previous = talvo::ErrorGuard::setHandler(
        [&](const talvo::CapturedError& error) { reported.push_back(error); });
    int after = 0;
    auto bad = timers.singleShot(1s, [] { throw std::runtime_error("boom"); });
    auto good = timers.singleShot(2s, [&] { ++after; });
    timers.advance(3.0);
    talvo::ErrorGuard::setHandler(previous);
    EXPECT_EQ(after, 1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].message, "boom");
    EXPECT_EQ(reported[0].type, "std::runtime_error");
}

TEST(FakeClock, WallJumpLeavesMonotonicTimeAlone) {
    FakeClock clock;
    const auto wall = clock.now();
    const auto mono = clock.monotonicMs();
    clock.jumpWallMs(-600'000);
    EXPECT_EQ(wall.msecsTo(clock.now()), -600'000);
    EXPECT_EQ(clock.monotonicMs(), mono);
}
