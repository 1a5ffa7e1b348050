/*
 * Drives a schedule player through simulated time and compares the plays it recorded with an
 * expected list. Two parameterized tests share the pattern: store rows, start the player, advance
 * the clock, then hand the expected plays to expectPlays. The first builds a week of daily slots
 * and computes its expected times from the margin rule; the second takes hand-written scenarios
 * from a table and applies their timed actions along the way. Both repeat with the world beginning
 * at different fractions of a second, since a play may start or end less than a second late but
 * not early.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "schedule_scenario_support.h"

using namespace std::chrono_literals;
using talvo::test::ExpectedPlay;
using talvo::test::scheduleRow;
using talvo::test::ScheduleWorld;
using talvo::test::t;

namespace {

// --- A week without network ----------------------------------------------------------------

struct DailySlot {
    const char* id;
    const char* start;  // "HH:mm:ss"
    const char* end;
    // Days added to the start date to get the end date: 1 for "night", whose 01:00 falls on the
    // following day.
    int endDayOffset;
};

// Back to back, with gaps, one starting inside the margin of the one before, one across midnight.
const DailySlot kDay[] = {
    {"morning", "06:00:00", "08:00:00", 0},   {"breakfast", "08:00:00", "09:30:00", 0},
    {"noon", "12:00:00", "12:45:00", 0},      {"lunch", "12:45:00", "14:00:00", 0},
    {"afternoon", "14:00:30", "15:00:00", 0}, {"evening", "18:00:00", "23:30:00", 0},
    {"night", "23:30:00", "01:00:00", 1},
};

// The parameter is the number of milliseconds past 23:00 at which the world begins.
class WeekWithoutNetwork : public ::testing::TestWithParam<int> {};

TEST_P(WeekWithoutNetwork, EveryScheduleStartsAndEndsOnTimeNoneSkippedNoneReplayed) {
    const QDate monday(2024, 6, 3);
    // Begins on Sunday evening, seven hours before the first slot at 06:00, so the player is
    // already running when the first start comes due.
    ScheduleWorld world(QDateTime(monday.addDays(-1), QTime(23, 0), Qt::UTC).addMSecs(GetParam()));

    struct Planned {
        QString id;
        QDateTime start;
        QDateTime end;
    };
    std::vector<Planned> planned;
    world.db.transaction([&] {
        for (int day = 0; day < 7; ++day) {
            const QDate date = monday.addDays(day);
            // Stored in reverse order of start, so list order cannot be what makes it work.
            for (auto slot = std::rbegin(kDay); slot != std::rend(kDay); ++slot) {
                const QDateTime start(date, QTime::fromString(QString::fromLatin1(slot->start)),
                                      Qt::UTC);
                const QDateTime end(date.addDays(slot->endDayOffset),
                                    QTime::fromString(QString::fromLatin1(slot->end)), Qt::UTC);
                const QString id = QString::fromLatin1(slot->id);
                // The same id returns on all seven days; the last argument adds the date, so it
                // differs from row to row.
                world.store(scheduleRow(id, start, end, false, id + date.toString(Qt::ISODate)));
                planned.push_back({id, start, end});
            }
        }
    });
    // The loop below carries the end of one play into the start of the next, so it needs ascending
    // starts. The rows were collected in reverse within each day.
    std::sort(planned.begin(), planned.end(),
              [](const Planned& a, const Planned& b) { return a.start < b.start; });

    // A schedule starts at its start, or when the one before has left the screen after its
    // margin; it ends at its end plus the margin.
    std::vector<ExpectedPlay> expected;
    // Moment the previous play leaves the screen, margin included; invalid until the first play
    // has been computed.
    QDateTime screenFree;
    for (const Planned& p : planned) {
        // Lunch ends at 14:00 and leaves at 14:00:56, so "afternoon", planned for 14:00:30, is
        // expected at 14:00:56. Breakfast leaves at 09:30:56, well before noon, so "noon" keeps
        // its planned 12:00:00.
        const QDateTime start = screenFree.isValid() && screenFree > p.start ? screenFree : p.start;
        // The margin is 56 seconds and counts from the planned end, so a late start does not push
        // the end back and delays do not add up over the week.
        const QDateTime end = p.end.addSecs(56);
        expected.push_back({p.id, start, end});
        screenFree = end;
    }

    world.startPlayer();
    // The last night slot leaves the screen at 01:00:56 on the second Monday. Running 26 hours
    // beyond that gives a replayed schedule time to show up as an extra play.
    world.advanceTo(QDateTime(monday.addDays(8), QTime(3, 0), Qt::UTC));
    talvo::test::expectPlays(world, expected);
    // Seven slots on seven days make 49 plays, hence 98 logged documents, two per play, and 49
    // published items.
    EXPECT_EQ(world.logger.documents.size(), 2 * expected.size());
    EXPECT_EQ(world.publisher.published.size(), expected.size());
}

// The expected times stay on whole seconds whatever the parameter, so a player begun at 999 ms
// past the second must still hit each start and end within the tolerance.
INSTANTIATE_TEST_SUITE_P(FractionOfASecond, WeekWithoutNetwork, ::testing::Values(0, 437, 999));

// --- Specials, cancellations, restarts, clock jumps, daylight-saving nights ------------------

struct Row {
    const char* id;
    const char* start;
    const char* end;
    bool special = false;
};

// One timed step of a scenario. Store reads row, Cancel reads id, JumpWall reads jumpMs, and
// Restart needs nothing beyond its time. The helpers below fill the members by position, so
// reordering them means changing the helpers too.
struct Action {
    enum Kind { Store, Cancel, Restart, JumpWall } kind;
    const char* at;
    Row row{};
    const char* id = "";
    qint64 jumpMs = 0;
};

// An expected play, with times in the forms that t() accepts and without the fraction of a second,
// which the test adds where it applies.
struct Play {
    const char* id;
    const char* start;
    const char* end;  // "" while still on screen
};

// The world begins at start, the rows are stored before the player starts, and the clock runs on
// to until after the last action. Actions must be listed in ascending time, because the clock is
// advanced to each in turn.
struct Scenario {
    const char* name;
    const char* start;
    std::vector<Row> rows;
    std::vector<Action> actions;
    const char* until;
    std::vector<Play> plays;
};

Action storeAt(const char* at, Row row) {
    return {Action::Store, at, row};
}
Action cancelAt(const char* at, const char* id) {
    return {Action::Cancel, at, {}, id};
}
Action restartAt(const char* at) {
    return {Action::Restart, at};
}
Action jumpAt(const char* at, qint64 ms) {
    // A positive ms moves the wall clock ahead, a negative one back: 600'000 is ten minutes.
    return {Action::JumpWall, at, {}, "", ms};
}

// The expected plays encode these rules: a special takes the screen at its start without waiting
// for a margin, and the interrupted schedule returns once the special's own margin is over. With
// "s" from 11:00 to 11:30, "n" stops at 11:00 and resumes at 11:30:56. A cancelled schedule leaves
// at once, a restart splits a play in two at that moment, and a wall clock jump shifts nothing.
const std::vector<Scenario>& scenarios() {
    // A function-local static is built on first use, so the table is ready when the suite is
    // instantiated below, and references into it stay valid while tests run.
    static const std::vector<Scenario> all{
        {"SpecialInterruptsARunningSchedule",
         "09:58:20",
         {{"n", "10:00", "12:00"}, {"s", "11:00", "11:30", true}},
         {},
         "13:00",
         {{"n", "10:00", "11:00"}, {"s", "11:00", "11:30:56"}, {"n", "11:30:56", "12:00:56"}}},
        {"TwoSpecialsInsideOneSchedule",
         "09:58:20",
         {{"n", "10:00", "14:00"}, {"s2", "12:00", "12:30", true}, {"s1", "11:00", "11:30", true}},
         {},
         "15:00",
         {{"n", "10:00", "11:00"},
          {"s1", "11:00", "11:30:56"},
          {"n", "11:30:56", "12:00"},
          {"s2", "12:00", "12:30:56"},
          {"n", "12:30:56", "14:00:56"}}},
        {"SpecialStartingTogetherWithANormalOne",
         "10:10",
         {{"n", "11:00", "12:00"}, {"s", "11:00", "11:30", true}},
         {},
         "13:00",
         {{"s", "11:00", "11:30:56"}, {"n", "11:30:56", "12:00:56"}}},
        {"SpecialListedBeforeARunningSchedule",
         "10:10",
         {{"s", "11:00", "11:30", true}, {"n", "10:00", "12:00"}},
         {},
         "13:00",
         {{"n", "10:10", "11:00"}, {"s", "11:00", "11:30:56"}, {"n", "11:30:56", "12:00:56"}}},
        {"SpecialArrivingWhileAlreadyRunning",
         "09:59",
         {{"n", "10:00", "12:00"}},
         {storeAt("10:40", {"s", "10:30", "11:00", true})},
         "13:00",
         {{"n", "10:00", "10:40"}, {"s", "10:40", "11:00:56"}, {"n", "11:00:56", "12:00:56"}}},
        {"CancelOnScreenWithOthersStored",
         "09:59",
         {{"a", "10:00", "11:00"}, {"b", "11:30", "12:30"}},
         {cancelAt("10:20", "a")},
         "13:00",
         {{"a", "10:00", "10:20"}, {"b", "11:30", "12:30:56"}}},
        {"CancelOnScreenWithNoOther",
         "09:59",
         {{"a", "10:00", "11:00"}},
         {cancelAt("10:20", "a")},
         "13:00",
         {{"a", "10:00", "10:20"}}},
        {"CancelAnotherSchedule",
         "09:59",
         {{"a", "10:00", "11:00"}, {"b", "11:30", "12:30"}},
         {cancelAt("10:20", "b")},
         "13:00",
         {{"a", "10:00", "11:00:56"}}},
        {"CancelAScheduleNotYetStarted",
         "09:00",
         {{"a", "10:00", "11:00"}, {"b", "11:30", "12:30"}},
         {cancelAt("09:30", "a")},
         "13:00",
         {{"b", "11:30", "12:30:56"}}},
        {"RestartInTheMiddleOfASchedule",
         "09:59",
         {{"a", "10:00", "12:00"}},
         {restartAt("10:45:30")},
         "13:00",
         {{"a", "10:00", "10:45:30"}, {"a", "10:45:30", "12:00:56"}}},
        {"RestartDuringASpecial",
         "09:59",
         {{"n", "10:00", "12:00"}, {"s", "11:00", "11:30", true}},
         {restartAt("11:10")},
         "13:00",
         {{"n", "10:00", "11:00"},
          {"s", "11:00", "11:10"},
          {"s", "11:10", "11:30:56"},
          {"n", "11:30:56", "12:00:56"}}},
        {"WallClockTenMinutesAhead",
         "09:59",
         {{"a", "10:00", "11:00"}, {"b", "11:30", "12:00"}},
         {jumpAt("10:30", 600'000)},
         "13:00",
         {{"a", "10:00", "11:00:56"}, {"b", "11:30", "12:00:56"}}},
        {"WallClockTenMinutesBack",
         "09:59",
         {{"a", "10:00", "11:00"}, {"b", "11:30", "12:00"}},
         {jumpAt("10:30", -600'000)},
         "13:00",
         {{"a", "10:00", "11:00:56"}, {"b", "11:30", "12:00:56"}}},
        // New York: 02:00 EST becomes 03:00 EDT at 07:00Z.
        {"SpringDaylightSavingNight",
         "2024-03-10T05:00:00Z",
         {{"late", "2024-03-10T05:30:00Z", "2024-03-10T06:30:00Z"},
          {"across", "2024-03-10T06:30:00Z", "2024-03-10T07:30:00Z"},
          {"s", "2024-03-10T06:59:00Z", "2024-03-10T07:01:00Z", true},
          {"after", "2024-03-10T07:30:00Z", "2024-03-10T08:00:00Z"},
          {"gap", "2024-03-10T08:30:00Z", "2024-03-10T09:00:00Z"}},
         {},
         "2024-03-10T10:00:00Z",
         {{"late", "2024-03-10T05:30:00Z", "2024-03-10T06:30:56Z"},
          {"across", "2024-03-10T06:30:56Z", "2024-03-10T06:59:00Z"},
          {"s", "2024-03-10T06:59:00Z", "2024-03-10T07:01:56Z"},
          {"across", "2024-03-10T07:01:56Z", "2024-03-10T07:30:56Z"},
          {"after", "2024-03-10T07:30:56Z", "2024-03-10T08:00:56Z"},
          {"gap", "2024-03-10T08:30:00Z", "2024-03-10T09:00:56Z"}}},
        // New York: 02:00 EDT becomes 01:00 EST at 06:00Z; "b" starts and ends at 01:30 local.
        {"AutumnDaylightSavingNight",
         "2024-11-03T04:00:00Z",
         {{"a", "2024-11-03T04:30:00Z", "2024-11-03T05:30:00Z"},
          {"b", "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
          {"s", "2024-11-03T05:55:00Z", "2024-11-03T06:05:00Z", true},
          {"c", "2024-11-03T06:30:00Z", "2024-11-03T07:30:00Z"}},
         {},
         "2024-11-03T09:00:00Z",
         {{"a", "2024-11-03T04:30:00Z", "2024-11-03T05:30:56Z"},
          {"b", "2024-11-03T05:30:56Z", "2024-11-03T05:55:00Z"},
          {"s", "2024-11-03T05:55:00Z", "2024-11-03T06:05:56Z"},
          {"b", "2024-11-03T06:05:56Z", "2024-11-03T06:30:56Z"},
          {"c", "2024-11-03T06:30:56Z", "2024-11-03T07:30:56Z"}}},
    };
    return all;
}

// The parameters are an index into scenarios() and a fraction of a second in milliseconds.
class ScheduleScenario : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(ScheduleScenario, PlaysAsPlanned) {
    const Scenario& scenario = scenarios()[std::get<0>(GetParam())];
    const int fractionMs = std::get<1>(GetParam());
    SCOPED_TRACE(scenario.name);

    ScheduleWorld world(t(scenario.start).addMSecs(fractionMs));
    const auto rowOf = [](const Row& row) {
        return scheduleRow(QString::fromLatin1(row.id), t(row.start), t(row.end), row.special);
    };
    // Rows go in exactly as listed, so a scenario can place a special before or after the schedule
    // it interrupts.
    for (const Row& row : scenario.rows) {
        world.store(rowOf(row));
    }
    world.startPlayer();
    // Actions happen at the same fraction of a second as the start.
    for (const Action& action : scenario.actions) {
        world.advanceTo(t(action.at).addMSecs(fractionMs));
        switch (action.kind) {
            case Action::Store:
                world.store(rowOf(action.row));
                // The row is stored first, so it is already there when the runner is told about
                // it.
                world.runner->addSchedule();
                break;
            case Action::Cancel:
                world.cancel(QString::fromLatin1(action.id));
                world.runner->addSchedule(QStringLiteral("cancel"), QString::fromLatin1(action.id));
                break;
            case Action::Restart:
                world.restartProcess();
                world.startPlayer();
                break;
            case Action::JumpWall:
                world.clock.jumpWallMs(action.jumpMs);
                break;
        }
        // Lets the effects of the action play out before the clock moves on to the next one.
        world.settle();
    }
    // Each scenario runs past its last expected end, so an unwanted extra play is caught. After
    // the cancel at 10:20 in "CancelOnScreenWithNoOther", the clock still passes the stored end of
    // 11:00 and goes on to 13:00.
    world.advanceTo(t(scenario.until));

    std::vector<ExpectedPlay> expected;
    for (const Play& play : scenario.plays) {
        // Plays that begin or end at the start or at an action do so at its fraction of a second.
        const auto instant = [&](const char* text) {
            // An invalid time tells expectPlays that the play must still be on screen.
            if (*text == '\0') {
                return QDateTime();
            }
            QDateTime at = t(text);
            for (const Action& action : scenario.actions) {
                // With a fraction of 999, a special stored at 10:40 appears no earlier than
                // 10:40:00.999, so measuring from 10:40:00 would use up nearly the whole
                // tolerance. Once shifted, the time no longer equals a listed one, so the fraction
                // is added only once.
                if (t(action.at) == at) {
                    at = at.addMSecs(fractionMs);
                }
            }
            // Covers a schedule already running when the world begins: "n" from 10:00 in a world
            // begun at 10:10 is expected at 10:10 plus the fraction.
            if (at == t(scenario.start)) {
                at = at.addMSecs(fractionMs);
            }
            return at;
        };
        expected.push_back({QString::fromLatin1(play.id), instant(play.start), instant(play.end)});
    }
    talvo::test::expectPlays(world, expected);
}

// The range follows the size of the table, so a new scenario is picked up without a change here.
// Each one runs with four fractions.
INSTANTIATE_TEST_SUITE_P(Scenarios, ScheduleScenario,
                         ::testing::Combine(::testing::Range<std::size_t>(0, scenarios().size()),
                                            ::testing::Values(0, 1, 500, 999)),
                         [](const auto& testInfo) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique results, so scenario names must keep to that and
                             // differ from each other. One result is
                             // "CancelAnotherSchedule_fraction500".
                             return std::string(scenarios()[std::get<0>(testInfo.param)].name) +
                                    "_fraction" + std::to_string(std::get<1>(testInfo.param));
                         });

}  // namespace
