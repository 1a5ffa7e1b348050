// The random spread of retries: bounds, mean, drawn anew, and the periodic timer built on it.

#include "core/runtime/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "support/fake_clock.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

TEST(Jitter, SpreadsUniformlyWithinThePercentAroundTheMean) {
    struct Case {
        int percent;
        int kept;  // what the setting becomes
    };
    for (const Case c :
         {Case{0, 0}, Case{1, 1}, Case{20, 20}, Case{50, 50}, Case{80, 50}, Case{-5, 0}}) {
        SCOPED_TRACE(c.percent);
        Jitter jitter(c.percent, 42);
        EXPECT_EQ(jitter.percent(), c.kept);
        const std::int64_t mean = 10'000;
        const std::int64_t width = mean * c.kept / 100;
        std::vector<std::int64_t> drawn;
        for (int i = 0; i < 20'000; ++i) {
            drawn.push_back(jitter.spread(std::chrono::milliseconds(mean)).count());
        }
        const auto [low, high] = std::minmax_element(drawn.begin(), drawn.end());
        EXPECT_GE(*low, mean - width);
        EXPECT_LE(*high, mean + width);
        // Reaches both ends of the window, and its mean stays the value.
        EXPECT_LE(*low, mean - width * 98 / 100);
        EXPECT_GE(*high, mean + width * 98 / 100);
        const double average =
            std::accumulate(drawn.begin(), drawn.end(), 0.0) / static_cast<double>(drawn.size());
        EXPECT_NEAR(average, static_cast<double>(mean), static_cast<double>(width) / 50.0 + 1.0);
        // Uniform: each fifth of the window holds about a fifth of the draws.
        if (width >= 100) {
            std::vector<int> fifths(5, 0);
            for (const std::int64_t value : drawn) {
                const auto index =
                    std::min<std::int64_t>(4, (value - (mean - width)) * 5 / (2 * width));
                ++fifths[static_cast<size_t>(index)];
            }
            for (const int count : fifths) {
                EXPECT_NEAR(count, 4000, 300);
            }
        }
    }
}

TEST(Jitter, UpToDrawsFromZeroToTheMostAndSeedsDiffer) {
    Jitter jitter(20, 1);
    std::set<std::int64_t> drawn;
    for (int i = 0; i < 5'000; ++i) {
        const auto value = jitter.upTo(30s).count();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 30'000);
        drawn.insert(value);
    }
    EXPECT_LT(*drawn.begin(), 300);
    EXPECT_GT(*drawn.rbegin(), 29'700);
    EXPECT_EQ(jitter.upTo(0ms), 0ms);

    // Two players (two seeds) do not draw the same sequence; the process's own is seeded at random.
    Jitter a(20, Jitter::randomSeed());
    Jitter b(20, Jitter::randomSeed());
    std::vector<std::int64_t> fromA;
    std::vector<std::int64_t> fromB;
    for (int i = 0; i < 8; ++i) {
        fromA.push_back(a.spread(60s).count());
        fromB.push_back(b.spread(60s).count());
    }
    EXPECT_NE(fromA, fromB);
}

TEST(JitteredPeriodic, EachIntervalIsDrawnAnewUntilCancelled) {
    FakeClock clock;
    FakeTimers timers(clock);
    Jitter jitter(20, 3);
    std::vector<std::int64_t> firedAt;
    TimerPtr timer =
        jitteredPeriodic(timers, jitter, 10s, [&] { firedAt.push_back(clock.monotonicMs()); });
    EXPECT_TRUE(timer->isActive());
    timers.advance(std::chrono::seconds(120));
    ASSERT_GE(firedAt.size(), 9u);
    std::set<std::int64_t> gaps;
    std::int64_t previous = 0;
    for (const std::int64_t at : firedAt) {
        EXPECT_GE(at - previous, 8'000);
        EXPECT_LE(at - previous, 12'000);
        gaps.insert(at - previous);
        previous = at;
    }
    EXPECT_GT(gaps.size(), firedAt.size() / 2) << "the interval is drawn once, not each time";

    timer->cancel();
    EXPECT_FALSE(timer->isActive());
    const size_t fired = firedAt.size();
    timers.advance(std::chrono::seconds(60));
    EXPECT_EQ(firedAt.size(), fired);
}

TEST(JitteredPeriodic, AnActionMayDestroyItsOwnTimer) {
    FakeClock clock;
    FakeTimers timers(clock);
    Jitter jitter(50, 9);
    int fired = 0;
    TimerPtr timer;
    timer = jitteredPeriodic(timers, jitter, 1s, [&] {
        ++fired;
        timer.reset();
    });
    timers.advance(std::chrono::seconds(10));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timers.pendingCount(), 0);
}

}  // namespace
}  // namespace talvo::test
