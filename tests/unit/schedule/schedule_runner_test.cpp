#include <gtest/gtest.h>

#include <QStringList>

#include "core/model/schedule_play_back_model.h"
#include "core/store/sqlite_connection.h"
#include "schedule_scenario_support.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using talvo::test::ExpectedPlay;
using talvo::test::scheduleRow;
using talvo::test::ScheduleWorld;
using talvo::test::t;

namespace {

// Records every runner message with the wall time it was delivered at.
struct MessageLog {
    explicit MessageLog(ScheduleWorld& world) {
        QObject::connect(world.runner.get(), &talvo::FetchLocalScheduleIsolateManager::responses,
                         world.runner.get(), [this, &world](const QString& message) {
                             messages << message;
                             times.push_back(world.clock.now());
                         });
    }
    QStringList messages;
    std::vector<QDateTime> times;
};

TEST(Runner, NoStoredSchedulesLeavesTheScreenIdle) {
    ScheduleWorld world(t("09:00"));
    MessageLog log(world);
    world.startPlayer();
    world.advance(24h);
    EXPECT_TRUE(log.messages.isEmpty());
    EXPECT_TRUE(world.screen.empty());
    EXPECT_TRUE(world.logger.documents.empty());
}

TEST(Runner, ScheduleStartingIn90SecondsStartsThenWithItsMessage) {
    ScheduleWorld world(t("09:58:30"));
    MessageLog log(world);
    const auto row = scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00"));
    world.store(row);
    world.startPlayer();
    world.advance(89s);
    EXPECT_TRUE(log.messages.isEmpty());
    world.advance(1s);
    ASSERT_EQ(log.messages.size(), 1);
    EXPECT_EQ(log.times[0], t("10:00"));
    EXPECT_EQ(talvo::SchedulePlayBackModel::rowFromScheduleMessage(log.messages[0]), row);
    ASSERT_EQ(world.screen.size(), 1u);
    EXPECT_EQ(world.screen[0].payload, row.dynamicLayout);
    ASSERT_EQ(world.logger.documents.size(), 1u);
    EXPECT_EQ(world.logger.documents[0]["activityType"], "Schedule Started");
}

TEST(Runner, RunningScheduleStartsAtOnceAndPlaysToItsEndPlusTheMargin) {
    ScheduleWorld world(t("10:20:00.250"));
    MessageLog log(world);
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    ASSERT_EQ(log.messages.size(), 1);
    EXPECT_TRUE(talvo::SchedulePlayBackModel::fromJson(log.messages[0]).isResume);
    world.advance(2h);
    expectPlays(world, {{"a", t("10:20:00.250"), t("11:00:56")}});
    EXPECT_EQ(log.messages.last(), "end_schedule~" + talvo::test::utcText(t("11:00")));
}

// A schedule started by its start timer gets its end timer at once, so a player that
// stays offline ends it and starts the next one.
TEST(Runner, ScheduleStartedByItsTimerEndsWithoutAnotherSelection) {
    ScheduleWorld world(t("09:30:00.700"));
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.store(scheduleRow(QStringLiteral("b"), t("11:30"), t("12:00")));
    world.startPlayer();
    world.advance(3h);
    expectPlays(world, {{"a", t("10:00"), t("11:00:56")}, {"b", t("11:30"), t("12:00:56")}});
}

// A selection that names another occurrence of the schedule started last (here the next
// day's, while the runner is idle) arms no end timer, so nothing ends what plays later.
TEST(Runner, NextOccurrenceOfTheLastScheduleDoesNotEndWhatPlays) {
    ScheduleWorld world(t("09:59:00.300"));
    world.store(scheduleRow(QStringLiteral("daily"), t("10:00"), t("11:00"), false,
                            QStringLiteral("day-1")));
    world.store(scheduleRow(QStringLiteral("daily"), t("2024-06-04T10:00:00Z"),
                            t("2024-06-04T11:00:00Z"), false, QStringLiteral("day-2")));
    world.startPlayer();
    world.advanceTo(t("11:10:00.250"));
    EXPECT_EQ(world.runner->scheduleModel().scheduleTimeStamp, "day-2");
    // A fetch brings a schedule for the afternoon.
    world.store(scheduleRow(QStringLiteral("other"), t("11:30"), t("13:30")));
    world.runner->addSchedule();
    world.advance(28h);
    expectPlays(world, {{"daily", t("10:00"), t("11:00:56")},
                        {"other", t("11:30"), t("13:30:56")},
                        {"daily", t("2024-06-04T10:00:00Z"), t("2024-06-04T11:00:56Z")}});
    ASSERT_EQ(world.plays().size(), 3u);
    EXPECT_EQ(world.plays()[2].scheduleTimeStamp, "day-2");
}

// Cancelling the schedule on screen while others are stored ends it at once.
TEST(Runner, CancelledScheduleOnScreenEndsAndTheNextOneStarts) {
    ScheduleWorld world(t("09:59:00.900"));
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.store(scheduleRow(QStringLiteral("b"), t("10:30"), t("12:00")));
    world.startPlayer();
    world.advanceTo(t("10:10:00.400"));
    world.cancel(QStringLiteral("a"));
    world.runner->addSchedule(QStringLiteral("cancel"), QStringLiteral("a"));
    world.advance(3h);
    expectPlays(world, {{"a", t("10:00"), t("10:10:00.400")}, {"b", t("10:30"), t("12:00:56")}});
    EXPECT_EQ(world.publisher.published.size(), 2u);
}

// The same for a schedule that a new ingestion no longer stores.
TEST(Runner, ScheduleNoLongerStoredEnds) {
    ScheduleWorld world(t("09:59:00"));
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    world.advanceTo(t("10:10:00.123"));
    world.db.deleteAllTasks();
    world.store(scheduleRow(QStringLiteral("b"), t("10:05"), t("10:50")));
    world.runner->addSchedule();
    world.advance(3h);
    expectPlays(world,
                {{"a", t("10:00"), t("10:10:00.123")}, {"b", t("10:10:00.123"), t("10:50:56")}});
}

// A cancelled schedule whose start timer is pending does not start.
TEST(Runner, PendingStartIsDisarmedWhenTheSelectionNoLongerNamesIt) {
    struct Case {
        const char* name;
        std::function<void(ScheduleWorld&)> change;
        std::vector<ExpectedPlay> plays;
    };
    const std::vector<Case> cases{
        {"cancelled",
         [](ScheduleWorld& world) {
             world.cancel(QStringLiteral("a"));
             world.runner->addSchedule(QStringLiteral("cancel"), QStringLiteral("a"));
         },
         {{"b", t("12:00"), t("12:30:56")}}},
        {"no longer stored",
         [](ScheduleWorld& world) {
             world.db.deleteAllTasks();
             world.runner->addSchedule();
         },
         {}},
        {"replaced by a later one",
         [](ScheduleWorld& world) {
             world.db.deleteAllTasks();
             world.store(scheduleRow(QStringLiteral("b"), t("12:00"), t("12:30")));
             world.runner->addSchedule();
         },
         {{"b", t("12:00"), t("12:30:56")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleWorld world(t("09:00:00.450"));
        world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
        world.store(scheduleRow(QStringLiteral("b"), t("12:00"), t("12:30")));
        world.startPlayer();
        world.advanceTo(t("09:30:00.800"));
        c.change(world);
        world.advance(4h);
        expectPlays(world, c.plays);
    }
}

// Only the answer to the latest selection is applied; an earlier one that saw a special
// since cancelled must not take the screen from the schedule playing.
TEST(Runner, OnlyTheLatestSelectionIsApplied) {
    ScheduleWorld world(t("09:59:00.600"));
    world.store(scheduleRow(QStringLiteral("n"), t("10:00"), t("12:00")));
    world.startPlayer();
    world.advanceTo(t("10:20:00.300"));
    world.store(scheduleRow(QStringLiteral("s"), t("10:15"), t("10:45"), true));
    world.runner->addSchedule();  // would see the running special
    world.cancel(QStringLiteral("s"));
    world.runner->addSchedule(QStringLiteral("cancel"), QStringLiteral("s"));
    world.advance(3h);
    expectPlays(world, {{"n", t("10:00"), t("12:00:56")}});
}

TEST(Runner, TwoSelectionsBeforeTheStartLeaveOneStart) {
    ScheduleWorld world(t("09:00:00.010"));
    MessageLog log(world);
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    world.runner->addSchedule();
    world.runner->addSchedule();
    world.advance(3h);
    expectPlays(world, {{"a", t("10:00"), t("11:00:56")}});
    EXPECT_EQ(log.messages.size(), 2);  // one start, one end
}

TEST(Runner, SpecialInterruptsARunningScheduleWhichResumesAfterIt) {
    ScheduleWorld world(t("10:30:00.999"));
    MessageLog log(world);
    world.store(scheduleRow(QStringLiteral("n"), t("10:00"), t("12:00")));
    world.store(scheduleRow(QStringLiteral("s"), t("11:00"), t("11:30"), true));
    world.startPlayer();
    world.advance(2h);
    expectPlays(world, {{"n", t("10:30:00.999"), t("11:00")},
                        {"s", t("11:00"), t("11:30:56")},
                        {"n", t("11:30:56"), t("12:00:56")}});
    // The interruption ends with the bare word; the publication names the interrupted schedule.
    ASSERT_GE(log.messages.size(), 2);
    EXPECT_EQ(log.messages[1], "end_schedule");
    ASSERT_FALSE(world.publisher.published.empty());
    EXPECT_EQ(world.publisher.published[0].topic, "scheduleCompleted");
    EXPECT_TRUE(world.publisher.published[0].message.contains("\"scheduleId\":\"n\""));
}

// The interruption timer of a schedule whose selection is cancelled is disarmed.
TEST(Runner, CancellingTheInterruptedScheduleDisarmsTheInterruption) {
    ScheduleWorld world(t("10:30:00.500"));
    world.store(scheduleRow(QStringLiteral("n"), t("10:00"), t("12:00")));
    world.store(scheduleRow(QStringLiteral("s"), t("11:00"), t("11:30"), true));
    world.startPlayer();
    EXPECT_EQ(world.runner->specialScheduleId(), "n");
    world.runner->addSchedule(QStringLiteral("cancel"), QStringLiteral("n"));
    EXPECT_EQ(world.runner->specialScheduleId(), "n");
    world.settle();
    // The selection that follows marks the interruption again (n is still stored).
    EXPECT_EQ(world.runner->specialScheduleId(), "n");
}

// A cancelled special does not interrupt the schedule that it would have interrupted.
TEST(Runner, CancelledSpecialNoLongerInterrupts) {
    ScheduleWorld world(t("10:30:00.500"));
    world.store(scheduleRow(QStringLiteral("n"), t("10:00"), t("12:00")));
    world.store(scheduleRow(QStringLiteral("s"), t("11:00"), t("11:30"), true));
    world.startPlayer();
    world.advanceTo(t("10:40:00.250"));
    world.cancel(QStringLiteral("s"));
    world.runner->addSchedule(QStringLiteral("cancel"), QStringLiteral("s"));
    world.advance(2h);
    expectPlays(world, {{"n", t("10:30:00.500"), t("12:00:56")}});
    EXPECT_EQ(world.runner->specialScheduleId(), QString());
}

TEST(Runner, EveryScheduleCancelledWhileOneSpansNowEndsThePlay) {
    ScheduleWorld world(t("10:30:00.100"));
    MessageLog log(world);
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    world.cancel(QStringLiteral("a"));
    world.runner->addSchedule(QStringLiteral("cancel"), QStringLiteral("a"));
    world.settle();
    EXPECT_FALSE(world.runner->isRunnerPlaying());
    ASSERT_EQ(log.messages.size(), 2);
    EXPECT_TRUE(log.messages[1].startsWith("end_schedule"));
    world.advance(2h);
    expectPlays(world, {{"a", t("10:30:00.100"), t("10:30:00.100")}});
}

// Schedule timers never fire before their instant, whatever the fraction of a second of
// the clock when they are armed; an interruption therefore never restarts the interrupted one.
TEST(Runner, TimersNeverFireEarlyWhateverTheFractionOfASecond) {
    for (const int fractionMs : {0, 1, 437, 999}) {
        SCOPED_TRACE(fractionMs);
        ScheduleWorld world(t("09:58:20").addMSecs(fractionMs));
        MessageLog log(world);
        world.store(scheduleRow(QStringLiteral("n"), t("10:00"), t("12:00")));
        world.store(scheduleRow(QStringLiteral("s"), t("11:00"), t("11:30"), true));
        world.startPlayer();
        world.advance(3h);
        expectPlays(world, {{"n", t("10:00"), t("11:00")},
                            {"s", t("11:00"), t("11:30:56")},
                            {"n", t("11:30:56"), t("12:00:56")}});
        for (std::size_t i = 0; i < log.times.size(); ++i) {
            EXPECT_EQ(log.times[i].time().msec() % 1000, 0) << log.messages[i].toStdString();
        }
    }
}

// A wall-clock jump re-arms the timers for their instants and selects again.
TEST(Runner, WallClockJumpsRearmTheTimers) {
    for (const qint64 jumpMs : {qint64{600'000}, qint64{-600'000}, qint64{3'000}, qint64{-3'000}}) {
        SCOPED_TRACE(jumpMs);
        ScheduleWorld world(t("09:59:00.200"));
        world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
        world.store(scheduleRow(QStringLiteral("b"), t("11:30"), t("12:00")));
        world.startPlayer();
        world.advanceTo(t("10:30:00.640"));
        world.clock.jumpWallMs(jumpMs);
        world.advance(3h);
        expectPlays(world, {{"a", t("10:00"), t("11:00:56")}, {"b", t("11:30"), t("12:00:56")}});
    }
}

TEST(Runner, StartPendingAcrossAForwardJumpStartsSoonAfter) {
    ScheduleWorld world(t("09:50:00"));
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    world.clock.jumpWallMs(15 * 60 * 1000);  // now 10:05
    world.advance(6s);
    const auto plays = world.plays();
    ASSERT_EQ(plays.size(), 1u) << world.describePlays().toStdString();
    EXPECT_LE(t("10:05").msecsTo(plays[0].start), 6000);
}

// When the player goes back to its start screen (a refused token refresh, a device
// deletion), the controller that goes takes the runner's schedule with it: the next screen
// starts the schedule under way at once and its end timer belongs to the new screen, and a
// pending start or a special's interruption armed for the old screen fires for nobody.
TEST(Runner, AScreenThatComesBackStartsTheScheduleUnderWayAtOnce) {
    ScheduleWorld world(t("09:58:00.400"));
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.store(scheduleRow(QStringLiteral("s"), t("10:45"), t("10:50"), true));
    world.startPlayer();
    world.advanceTo(t("10:10:00.200"));
    world.replaceController();
    world.advanceTo(t("10:12:00.300"));
    // Until the new screen starts, nothing plays on it.
    EXPECT_FALSE(world.runner->isRunnerPlaying());
    EXPECT_EQ(world.runner->specialScheduleId(), QString());
    world.startPlayer();
    world.advance(2h);
    expectPlays(world, {{"a", t("10:00"), t("10:10:00.200")},
                        {"a", t("10:12:00.300"), t("10:45")},
                        {"s", t("10:45"), t("10:50:56")},
                        {"a", t("10:50:56"), t("11:00:56")}});
}

// The screen leaves while a start is still pending: the old start timer fires for nobody.
TEST(Runner, AStartPendingWhenTheScreenLeavesFiresForNobody) {
    ScheduleWorld world(t("09:50:00.100"));
    MessageLog log(world);
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    world.replaceController();
    world.advanceTo(t("10:05"));
    EXPECT_TRUE(log.messages.isEmpty());
    EXPECT_TRUE(world.screen.empty());
    world.startPlayer();
    world.advance(2h);
    expectPlays(world, {{"a", t("10:05"), t("11:00:56")}});
}

// A schedule on screen whose stored row is replaced by one that no longer spans now (with
// the margin after its end) ends at once, and plays again at its new time; one that still spans
// now plays to its new end.
TEST(Runner, AScheduleMovedWhileOnScreenFollowsItsNewWindow) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        std::vector<ExpectedPlay> plays;
    };
    const QDateTime moved = t("10:30:00.500");
    const std::vector<Case> cases{
        {"moved later",
         "12:00",
         "13:00",
         {{"a", t("10:00"), moved}, {"a", t("12:00"), t("13:00:56")}}},
        {"moved earlier, ended past its margin", "09:00", "10:20", {{"a", t("10:00"), moved}}},
        {"ended, within its margin", "10:00", "10:30", {{"a", t("10:00"), t("10:30:56")}}},
        {"shortened", "10:00", "10:45", {{"a", t("10:00"), t("10:45:56")}}},
        {"lengthened", "10:00", "12:00", {{"a", t("10:00"), t("12:00:56")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleWorld world(t("09:59:00.700"));
        world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
        world.startPlayer();
        world.advanceTo(moved);
        // The same occurrence, stored again with other times (a fetch or an update command).
        world.store(scheduleRow(QStringLiteral("a"), t(c.start), t(c.end)));
        world.runner->addSchedule();
        world.advance(5h);
        expectPlays(world, c.plays);
    }
}

// QTimer takes an int of milliseconds (24.8 days at most). A start or an end further away
// still comes at its instant: the runner's timers run in steps (the world's bare timers refuse
// what a QTimer refuses).
TEST(Runner, StartsAndEndsBeyond25DaysComeAtTheirInstants) {
    struct Case {
        const char* name;
        const char* now;
        const char* start;
        const char* end;
        const char* playStart;
    };
    const std::vector<Case> cases{
        {"starts in 30 days", "09:00:00.300", "2024-07-03T10:00:00Z", "2024-07-03T11:00:00Z",
         "2024-07-03T10:00:00Z"},
        {"ends in 27 days", "10:20:00.400", "10:00", "2024-06-30T10:00:00Z", "10:20:00.400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleWorld world(t(c.now));
        world.store(scheduleRow(QStringLiteral("far"), t(c.start), t(c.end)));
        world.startPlayer();
        world.advanceTo(t(c.end).addSecs(120));
        expectPlays(world, {{"far", t(c.playStart), t(c.end).addSecs(56)}});
    }
}

// The worker reads the rows through a connection of its own, which sees only what is committed.
// A re-evaluation asked for inside a transaction still sees what the transaction wrote.
TEST(Runner, AReevaluationInsideATransactionSeesWhatItWrote) {
    ScheduleWorld world(t("10:20:00.250"));
    world.startPlayer();
    world.db.transaction([&] {
        world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
        world.runner->addSchedule();
        world.settle();  // answered before the commit
    });
    world.advance(2h);
    expectPlays(world, {{"a", t("10:20:00.250"), t("11:00:56")}});
}

// Rows that cannot be read (here a text column holding NULL) leave the runner with the rows it
// read last: the schedule on screen is not taken for one no longer stored.
TEST(Runner, RowsThatCannotBeReadKeepTheLastOnes) {
    ScheduleWorld world(t("10:20:00.250"));
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.startPlayer();
    talvo::test::LogCapture logs;
    world.db.connection()->run(
        QStringLiteral("INSERT INTO schTable (scheduleId, scheduleTimeStamp) VALUES ('b', 't')"));
    world.runner->addSchedule();
    world.settle();
    EXPECT_EQ(logs.linesWith("schedule rows could not be read, keeping the last ones:").size(), 1)
        << logs.joined().toStdString();
    ASSERT_EQ(world.runner->scheduleRows().size(), 1);
    EXPECT_EQ(world.runner->scheduleRows().first().scheduleId, "a");
    world.advance(2h);
    expectPlays(world, {{"a", t("10:20:00.250"), t("11:00:56")}});
}

// Before the controller starts it, the runner reads the rows (once the worker has answered) and
// selects nothing.
TEST(Runner, BeforeItIsStartedTheRunnerOnlyReadsTheRows) {
    ScheduleWorld world(t("10:20:00.250"));
    MessageLog log(world);
    world.store(scheduleRow(QStringLiteral("a"), t("10:00"), t("11:00")));
    world.runner->addSchedule();
    world.settle();
    ASSERT_EQ(world.runner->scheduleRows().size(), 1);
    EXPECT_EQ(world.runner->scheduleRows().first().scheduleId, "a");
    world.advance(1h);
    EXPECT_TRUE(log.messages.isEmpty());
    EXPECT_TRUE(world.screen.empty());
}

}  // namespace
