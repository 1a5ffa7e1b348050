// Timers far in the future: QTimer takes an int of milliseconds (24.8 days at most), so longer
// delays run in steps.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <limits>
#include <vector>

#include "core/runtime/timer_factory.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

using namespace std::chrono_literals;
using talvo::SteppedTimerFactory;
using talvo::test::FakeClock;
using talvo::test::FakeTimers;

namespace {

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kIntMaxMs = std::numeric_limits<int>::max();
// Wraps to 5 ms as an int.
constexpr std::int64_t kWrapsTo5Ms = (std::int64_t{1} << 32) + 5;

// Bare timers with QTimer's limit, and the stepping over them, as the player makes its timers.
struct SteppedWorld {
    SteppedWorld() { bare.setQtIntervalLimit(true); }
    FakeClock clock;
    FakeTimers bare{clock};
    SteppedTimerFactory timers{bare, clock};
    std::int64_t startMs = clock.monotonicMs();
    std::int64_t elapsedMs() const { return clock.monotonicMs() - startMs; }
};

TEST(FakeTimers, ModelABareQTimerWhenAsked) {
    FakeClock clock;
    FakeTimers timers(clock);
    timers.setQtIntervalLimit(true);
    int fired = 0;
    // 2^31 ms turns negative as an int: refused. 2^32 + 5 ms wraps to 5 ms.
    auto refused = timers.singleShot(std::chrono::milliseconds(kIntMaxMs + 1), [&] { ++fired; });
    auto wrapped = timers.singleShot(std::chrono::milliseconds(kWrapsTo5Ms), [&] { ++fired; });
    EXPECT_FALSE(refused->isActive());
    EXPECT_EQ(timers.refusedCount(), 1);
    timers.advance(6ms);
    EXPECT_EQ(fired, 1);
}

// A delay of any length fires once, at its instant to the millisecond, never before.
TEST(SteppedTimers, AFarSingleShotFiresAtItsInstant) {
    for (const std::int64_t delayMs : {std::int64_t{1}, kDayMs, kDayMs + 1, kIntMaxMs,
                                       kIntMaxMs + 1, 30 * kDayMs, kWrapsTo5Ms, 60 * kDayMs}) {
        SCOPED_TRACE(delayMs);
        SteppedWorld world;
        std::vector<std::int64_t> firedAt;
        auto timer = world.timers.singleShot(std::chrono::milliseconds(delayMs),
                                             [&] { firedAt.push_back(world.elapsedMs()); });
        EXPECT_TRUE(timer->isActive());
        world.bare.advance(std::chrono::milliseconds(delayMs - 1));
        EXPECT_TRUE(firedAt.empty());
        EXPECT_TRUE(timer->isActive());
        world.bare.advance(std::chrono::milliseconds(1 + 3 * kDayMs));
        EXPECT_EQ(firedAt, std::vector<std::int64_t>{delayMs});
        EXPECT_FALSE(timer->isActive());
        EXPECT_EQ(world.bare.refusedCount(), 0);
        EXPECT_EQ(world.bare.pendingCount(), 0);
    }
}

TEST(SteppedTimers, AFarPeriodicTimerFiresAtEachInterval) {
    SteppedWorld world;
    std::vector<std::int64_t> firedAt;
    const std::int64_t intervalMs = 30 * kDayMs + 7;
    auto timer = world.timers.periodic(std::chrono::milliseconds(intervalMs),
                                       [&] { firedAt.push_back(world.elapsedMs()); });
    world.bare.advance(std::chrono::milliseconds(3 * intervalMs + 1000));
    EXPECT_EQ(firedAt, (std::vector<std::int64_t>{intervalMs, 2 * intervalMs, 3 * intervalMs}));
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(world.bare.refusedCount(), 0);
}

TEST(SteppedTimers, CancelledDestroyedOrSelfEndingTimersStopBetweenSteps) {
    SteppedWorld world;
    int fired = 0;
    auto cancelled =
        world.timers.singleShot(std::chrono::milliseconds(40 * kDayMs), [&] { ++fired; });
    auto dropped =
        world.timers.singleShot(std::chrono::milliseconds(40 * kDayMs), [&] { ++fired; });
    talvo::TimerPtr selfEnding;
    int selfEndingRuns = 0;
    selfEnding = world.timers.periodic(std::chrono::milliseconds(26 * kDayMs), [&] {
        ++selfEndingRuns;
        selfEnding.reset();  // an action may destroy its own timer
    });
    world.bare.advance(std::chrono::milliseconds(10 * kDayMs));
    cancelled->cancel();
    EXPECT_FALSE(cancelled->isActive());
    dropped.reset();
    world.bare.advance(std::chrono::milliseconds(100 * kDayMs));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(selfEndingRuns, 1);
    EXPECT_EQ(world.bare.pendingCount(), 0);
}

// Qt's warnings while alive.
struct QtWarnings {
    QtWarnings() { previous = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(previous); }
    static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
        texts() << message;
    }
    static QStringList& texts() {
        static QStringList list;
        return list;
    }
    QtMessageHandler previous = nullptr;
};

// The production factory: QTimer alone refuses a 30-day delay (its int turns negative, and Qt
// says "Timers cannot have negative intervals").
TEST(QtTimers, AcceptDelaysBeyondWhatAQTimerTakes) {
    talvo::test::qtApp();
    talvo::QtTimerFactory timers;
    int fired = 0;
    QtWarnings::texts().clear();
    QtWarnings warnings;
    auto single = timers.singleShot(std::chrono::milliseconds(30 * kDayMs), [&] { ++fired; });
    auto periodic = timers.periodic(std::chrono::milliseconds(40 * kDayMs), [&] { ++fired; });
    talvo::test::waitFor([] { return false; }, 50);
    EXPECT_TRUE(QtWarnings::texts().isEmpty()) << QtWarnings::texts().join(u'\n').toStdString();
    EXPECT_TRUE(single->isActive());
    EXPECT_TRUE(periodic->isActive());
    EXPECT_EQ(fired, 0);
    single->cancel();
    EXPECT_FALSE(single->isActive());
}

// The production factory with short steps: the action runs once, after the whole delay.
TEST(QtTimers, RunLongDelaysAsStepsOnTheEventLoop) {
    talvo::test::qtApp();
    talvo::QtTimerFactory timers(20ms);
    QElapsedTimer elapsed;
    elapsed.start();
    int fired = 0;
    qint64 firedAfterMs = -1;
    auto timer = timers.singleShot(150ms, [&] {
        ++fired;
        firedAfterMs = elapsed.elapsed();
    });
    ASSERT_TRUE(talvo::test::waitFor([&] { return fired > 0; }, 20000));
    // Load only makes it later; a timer of one step (20 ms) would have fired far earlier.
    EXPECT_GE(firedAfterMs, 140);
    talvo::test::waitFor([] { return false; }, 200);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isActive());

    int ticks = 0;
    const qint64 periodicStartMs = elapsed.elapsed();
    auto periodic = timers.periodic(60ms, [&] { ++ticks; });
    ASSERT_TRUE(talvo::test::waitFor([&] { return ticks >= 3; }, 20000));
    EXPECT_GE(elapsed.elapsed() - periodicStartMs, 3 * 60 - 10);
}

}  // namespace
