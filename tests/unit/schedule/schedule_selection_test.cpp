/*
 * Checks which schedule row talvo::findCurrentScheduleKey picks for a given instant and which
 * flags it sets on the row it returns. Each table case gives short row specs, a time and the
 * expected outcome; makeRow turns the specs into model rows, nowOf turns the time into a
 * QDateTime, and one parameterised test runs the selection and compares. The cases pin these
 * rules: a row runs from its start instant until just before its end, a running special goes
 * before a running normal row, and with nothing running the earliest row still to come is picked.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <vector>

#include "core/schedule/schedule_selection.h"
#include "support/fake_clock.h"

using talvo::ScheduleLocalDbModel;

namespace {

// Times in a case are "HH:mm" on 2024-05-01 UTC, or full ISO texts.
QString at(const char* time) {
    const QString text = QString::fromLatin1(time);
    // Five characters mean "HH:mm", so "10:30" becomes "2024-05-01T10:30:00Z". Text of another
    // length passes through unchanged, which lets a case store a full ISO text or something
    // unreadable such as "soon".
    return text.size() == 5 ? QStringLiteral("2024-05-01T%1:00Z").arg(text) : text;
}

// Crosses the two independent properties special and cancelled, so that a row spec needs only one
// word; makeRow splits them into two flags again. The enum is unscoped, so the table can write
// Special without a prefix.
enum Kind { Normal, Special, CancelledNormal, CancelledSpecial };

// Filled by position in the table, so the order of the members matters. A row with three values is
// a normal one that is not cancelled.
struct RowSpec {
    const char* id;
    const char* start;
    const char* end;
    Kind kind = Normal;
};

// Builds a complete model row from a spec. Name and time stamp are derived from the id, which
// makes them differ between rows, so a result that mixes fields of two rows fails the comparison
// with the stored row. Ids must be unique within a case, because the test looks the stored row up
// by id.
ScheduleLocalDbModel makeRow(const RowSpec& spec) {
    ScheduleLocalDbModel row;
    row.scheduleId = QString::fromLatin1(spec.id);
    row.scheduleName = row.scheduleId + QStringLiteral(" name");
    row.scheduleTimeStamp = row.scheduleId + QStringLiteral("-ts");
    row.startDateUTC = at(spec.start);
    row.endDateUTC = at(spec.end);
    // CancelledSpecial sets both flags, so a cancelled special still says that it is special; the
    // selection has to look at isCancelled as well.
    row.isSpecial = spec.kind == Special || spec.kind == CancelledSpecial;
    row.isCancelled = spec.kind == CancelledNormal || spec.kind == CancelledSpecial;
    row.timeDifferenceInSec = QStringLiteral("3656");
    row.dynamicLayout = QStringLiteral("[]");
    return row;
}

// The defaults describe the outcome "no row picked": no id and no flag set. That is why {} is a
// full expectation and {"n", true} means a running row n with no other flag.
struct Expected {
    const char* id = "";
    // True when the picked row is already running, false when it is the next to start. A row
    // starting at 10:30 gives false at 10:29:59.999 and true at 10:30:00.000.
    bool isResume = false;
    // The flag on the result, not on the stored row. A normal row from 10:00 to 12:00 with a
    // special at 11:00 inside it expects true here, although its stored flag is false.
    bool isSpecial = false;
    bool isSpecialUpcoming = false;
    // Needs a special that is itself running. A special that is merely next expects {"s", false,
    // true}, which leaves this flag false.
    bool isSpecialOnGoing = false;
    const char* upcomingTime = "";  // "HH:mm" of the interrupting special, or ""
    // Expected together with an empty id: nothing can be picked, but a cancelled row spans the
    // current time.
    bool isCancelOnGoingSchedule = false;
};

struct SelectionCase {
    // Becomes part of the test's name through the name generator of the suite, so it must be
    // unique and use only letters, digits and underscores.
    const char* name;
    // The list order is part of the case. Of two rows with equal starts the one listed first is
    // picked, and of two running normal rows the first one decides even if the other began
    // earlier.
    std::vector<RowSpec> rows;
    const char* now;  // "HH:mm", "HH:mm:ss" or "HH:mm:ss.zzz" on 2024-05-01 UTC, or a full text
    Expected expected;
};

// Text that contains a T is taken as complete. Otherwise "10:30" first gets its seconds, and then
// the date and the Z are put around it; "10:29:59.999" skips the first step and becomes
// "2024-05-01T10:29:59.999Z".
QDateTime nowOf(const char* now) {
    QString text = QString::fromLatin1(now);
    if (!text.contains(u'T')) {
        if (text.size() == 5) {
            text += QStringLiteral(":00");
        }
        text = QStringLiteral("2024-05-01T") + text + u'Z';
    }
    // The milliseconds have to survive the parsing, since some cases lie one millisecond before or
    // after a start.
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// Holds no state, as each case builds its own rows. The instantiation names this suite
// Rules/Selection, so the plain TEST(Selection, ...) tests at the end form a separate suite; a
// test filter has to match both.
class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ChoosesTheDueRow) {
    const auto& c = GetParam();
    QList<ScheduleLocalDbModel> rows;
    for (const auto& spec : c.rows) {
        rows.append(makeRow(spec));
    }
    // QList shares its data until one side writes, so a change made through rows would detach it
    // and leave this copy with the old values to compare against.
    const QList<ScheduleLocalDbModel> before = rows;
    const ScheduleLocalDbModel result = talvo::findCurrentScheduleKey(rows, nowOf(c.now));
    EXPECT_EQ(rows, before) << "the input rows are never changed";

    const Expected& e = c.expected;
    EXPECT_EQ(result.scheduleId, QString::fromLatin1(e.id));
    EXPECT_EQ(result.isResume, e.isResume);
    EXPECT_EQ(result.isSpecial, e.isSpecial);
    EXPECT_EQ(result.isSpecialUpcoming, e.isSpecialUpcoming);
    EXPECT_EQ(result.isSpecialOnGoing, e.isSpecialOnGoing);
    // A non-empty time is widened by at(), so "11:00" is compared as "2024-05-01T11:00:00Z". That
    // is the same text makeRow stored as the start of the special, so the result has to carry it
    // unaltered.
    EXPECT_EQ(result.isSpecialUpcomingTime, *e.upcomingTime ? at(e.upcomingTime) : QString());
    EXPECT_EQ(result.isCancelOnGoingSchedule, e.isCancelOnGoingSchedule);
    if (!result.scheduleId.isEmpty()) {
        // Everything but the selection flags is the stored row.
        const auto stored = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
            return row.scheduleId == result.scheduleId;
        });
        // Must be an ASSERT: it leaves the test on failure, and the lines below dereference
        // stored, which is not allowed for the end iterator.
        ASSERT_NE(stored, rows.end());
        // Puts the five values that the selection may change back to the stored ones and then
        // compares whole rows, so a field lost or altered on the way shows up.
        // isCancelOnGoingSchedule is not put back, as a picked row is not expected to change it.
        auto unflagged = result;
        unflagged.isResume = stored->isResume;
        unflagged.isSpecial = stored->isSpecial;
        unflagged.isSpecialUpcoming = stored->isSpecialUpcoming;
        unflagged.isSpecialOnGoing = stored->isSpecialOnGoing;
        unflagged.isSpecialUpcomingTime = stored->isSpecialUpcomingTime;
        EXPECT_EQ(unflagged, *stored);
    }
}

// Flags: {id, isResume, isSpecial, isSpecialUpcoming, isSpecialOnGoing, upcomingTime,
// cancelOnGoing}
INSTANTIATE_TEST_SUITE_P(
    Rules, Selection,
    ::testing::Values(
        SelectionCase{"NoRows", {}, "10:30", {}},
        SelectionCase{
            "OnlyCancelledOneSpanningNow",
            {{"a", "08:00", "09:00", CancelledNormal}, {"b", "10:00", "11:00", CancelledSpecial}},
            "10:30",
            {"", false, false, false, false, "", true}},
        SelectionCase{
            "OnlyCancelledNoneSpanningNow",
            {{"a", "08:00", "09:00", CancelledNormal}, {"b", "11:00", "12:00", CancelledNormal}},
            "10:30",
            {}},
        SelectionCase{"RunningNormalMarkedBySpecialListedAfterIt",
                      {{"n", "10:00", "12:00"}, {"s", "11:00", "11:30", Special}},
                      "10:30",
                      {"n", true, true, true, false, "11:00"}},
        // The special comes first in the list and has not started: the running row still wins.
        SelectionCase{"RunningNormalWinsOverSpecialListedBeforeIt",
                      {{"s", "11:00", "11:30", Special}, {"n", "10:00", "12:00"}},
                      "10:30",
                      {"n", true, true, true, false, "11:00"}},
        SelectionCase{"RunningSpecialWinsSpecialListedAfter",
                      {{"n", "10:00", "12:00"}, {"s", "11:00", "11:30", Special}},
                      "11:10",
                      {"s", true, true, false, true}},
        SelectionCase{"RunningSpecialWinsSpecialListedBefore",
                      {{"s", "11:00", "11:30", Special}, {"n", "10:00", "12:00"}},
                      "11:10",
                      {"s", true, true, false, true}},
        SelectionCase{"EarliestOfTwoNotStarted",
                      {{"late", "14:00", "15:00"}, {"early", "13:00", "14:00"}},
                      "10:30",
                      {"early"}},
        SelectionCase{"EqualStartsKeepTheEarlierRow",
                      {{"first", "13:00", "14:00"}, {"second", "13:00", "15:00"}},
                      "10:30",
                      {"first"}},
        // A normal row starting together with a special earlier in the list does not hide the
        // running row.
        SelectionCase{"RunningRowWinsOverATieLaterOn",
                      {{"next", "11:30", "12:30"},
                       {"s", "11:30", "11:45", Special},
                       {"run", "10:00", "12:00"}},
                      "10:30",
                      {"run", true, true, true, false, "11:30"}},
        SelectionCase{"SpecialWinsATieWithANormalRowListedFirst",
                      {{"n", "11:00", "12:00"}, {"s", "11:00", "11:30", Special}},
                      "10:30",
                      {"s", false, true}},
        SelectionCase{"SpecialWinsATieWithANormalRowListedAfter",
                      {{"s", "11:00", "11:30", Special}, {"n", "11:00", "12:00"}},
                      "10:30",
                      {"s", false, true}},
        // A row runs from its start instant on, so a selection made exactly then sees it.
        SelectionCase{"StartExactlyNowIsRunning",
                      {{"now", "10:30", "11:00"}, {"later", "11:00", "12:00"}},
                      "10:30:00.000",
                      {"now", true}},
        SelectionCase{"SpecialStartingExactlyNowTakesOver",
                      {{"n", "10:00", "12:00"}, {"s", "11:00", "11:30", Special}},
                      "11:00:00.000",
                      {"s", true, true, false, true}},
        SelectionCase{"AMillisecondBeforeTheStartIsNext",
                      {{"now", "10:30", "11:00"}},
                      "10:29:59.999",
                      {"now"}},
        SelectionCase{"AMillisecondAfterTheStartIsRunning",
                      {{"now", "10:30", "11:00"}},
                      "10:30:00.001",
                      {"now", true}},
        SelectionCase{"FractionOfTheStoredStartIsDropped",
                      {{"a", "2024-05-01T10:30:00.900Z", "2024-05-01T11:00:00Z"}},
                      "10:30:00.500",
                      {"a", true}},
        SelectionCase{"EndExactlyNowIsOver", {{"a", "10:00", "10:30"}}, "10:30", {}},
        // A special that has ended takes no part.
        SelectionCase{"EndedSpecialStartingWithARunningRowIsNotReplayed",
                      {{"s", "09:00", "09:30", Special}, {"n", "09:00", "12:00"}},
                      "10:00",
                      {"n", true}},
        SelectionCase{"EndedSpecialDoesNotReplaceTheNextRow",
                      {{"n", "12:00", "13:00"}, {"s", "09:00", "09:30", Special}},
                      "10:00",
                      {"n"}},
        SelectionCase{"PastSpecialDoesNotMarkTheRunningRow",
                      {{"n", "09:00", "12:00"}, {"s", "09:30", "10:00", Special}},
                      "10:30",
                      {"n", true}},
        // The earliest special still to come gives the interruption, whatever the order.
        SelectionCase{"EarliestOfTwoSpecialsInsideGivesTheInterruption",
                      {{"n", "10:00", "14:00"},
                       {"s1", "11:00", "11:30", Special},
                       {"s2", "12:00", "12:30", Special}},
                      "10:30",
                      {"n", true, true, true, false, "11:00"}},
        SelectionCase{"EarliestOfTwoSpecialsInsideListedLast",
                      {{"n", "10:00", "14:00"},
                       {"s2", "12:00", "12:30", Special},
                       {"s1", "11:00", "11:30", Special}},
                      "10:30",
                      {"n", true, true, true, false, "11:00"}},
        SelectionCase{"SecondSpecialInterruptsTheResumedRowAfterTheFirst",
                      {{"n", "10:00", "14:00"},
                       {"s1", "11:00", "11:30", Special},
                       {"s2", "12:00", "12:30", Special}},
                      "11:31",
                      {"n", true, true, true, false, "12:00"}},
        // A special not yet started that is listed first does not hide an earlier row.
        SelectionCase{"EarlierNormalRowBeatsALaterSpecialListedFirst",
                      {{"s", "13:00", "13:30", Special}, {"n", "12:00", "12:30"}},
                      "10:30",
                      {"n"}},
        SelectionCase{"NextRowMarkedBySpecialInsideIt",
                      {{"n", "12:00", "14:00"}, {"s", "13:00", "13:30", Special}},
                      "10:30",
                      {"n", false, true, true, false, "13:00"}},
        SelectionCase{"SpecialStartingAtTheEndDoesNotMark",
                      {{"n", "10:00", "12:00"}, {"s", "12:00", "12:30", Special}},
                      "10:30",
                      {"n", true}},
        SelectionCase{"CancelledRunningSpecialDoesNotWin",
                      {{"n", "10:00", "12:00"}, {"s", "10:15", "10:45", CancelledSpecial}},
                      "10:30",
                      {"n", true}},
        SelectionCase{"CancelledSpecialDoesNotMark",
                      {{"n", "10:00", "12:00"}, {"s", "11:00", "11:30", CancelledSpecial}},
                      "10:30",
                      {"n", true}},
        SelectionCase{"CancelledRunningRowGivesTheNextOne",
                      {{"c", "10:00", "12:00", CancelledNormal}, {"m", "13:00", "14:00"}},
                      "10:30",
                      {"m"}},
        SelectionCase{"FirstRunningRowInListOrderDecides",
                      {{"b", "10:15", "11:00"}, {"a", "10:00", "12:00"}},
                      "10:30",
                      {"b", true}},
        SelectionCase{"RowWithAnUnreadableTimeTakesNoPart",
                      {{"bad", "soon", "12:00"}, {"n", "10:00", "12:00"}},
                      "10:30",
                      {"n", true}},
        // Spans across New York's daylight-saving nights compare as instants in any zone.
        SelectionCase{"SpringNightSpan",
                      {{"night", "2024-03-10T05:00:00Z", "2024-03-10T09:00:00Z"},
                       {"s", "2024-03-10T07:30:00Z", "2024-03-10T08:00:00Z", Special}},
                      "2024-03-10T06:59:59.999Z",
                      {"night", true, true, true, false, "2024-03-10T07:30:00Z"}},
        SelectionCase{"AutumnNightRepeatedHour",
                      {{"first", "2024-11-03T05:00:00Z", "2024-11-03T06:00:00Z"},
                       {"second", "2024-11-03T06:00:00Z", "2024-11-03T07:00:00Z"}},
                      "2024-11-03T06:30:00Z",
                      {"second", true}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Selection, CancelledScenarioLooksAtCancelledRowsOnly) {
    const QDateTime now = nowOf("10:30");
    // The normal row spans 10:30 and the cancelled one starts only at 12:00. If rows that are not
    // cancelled counted too, the flag would be set here.
    const QList<ScheduleLocalDbModel> rows{makeRow({"n", "10:00", "11:00", Normal}),
                                           makeRow({"c", "12:00", "13:00", CancelledNormal})};
    EXPECT_FALSE(talvo::cancelledScenario(rows, now).isCancelOnGoingSchedule);
    // The same two spans with the roles exchanged: now the cancelled row covers 10:30 and the flag
    // must be set.
    const QList<ScheduleLocalDbModel> spanning{makeRow({"n", "12:00", "13:00", Normal}),
                                               makeRow({"c", "10:00", "11:00", CancelledNormal})};
    const auto result = talvo::cancelledScenario(spanning, now);
    EXPECT_TRUE(result.isCancelOnGoingSchedule);
    // The flag arrives on a row without an id, so callers cannot tell from the result which
    // cancelled row it was.
    EXPECT_EQ(result.scheduleId, QString());
}

// Covers the overload that takes a clock. The rows stay the same and only the clock moves, from
// inside the span of 10:00 to 11:00 to half an hour after it.
TEST(Selection, ReadsNowFromTheClock) {
    talvo::test::FakeClock clock(nowOf("10:30"));
    const QList<ScheduleLocalDbModel> rows{makeRow({"n", "10:00", "11:00", Normal})};
    EXPECT_EQ(talvo::findCurrentScheduleKey(rows, clock).scheduleId, "n");
    // The second call has to read the clock again; a time remembered from the first call would
    // still pick "n".
    clock.setNow(nowOf("11:30"));
    EXPECT_EQ(talvo::findCurrentScheduleKey(rows, clock).scheduleId, QString());
}

}  // namespace
