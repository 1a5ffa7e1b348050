/*
 * Checks how talvo's time rules turn texts into instants and back, measure durations and test
 * ranges. Inputs with a zone designator have one expected value everywhere, while results that
 * depend on local time carry one value per test zone in a PerZone, from which forCurrentZone takes
 * the one for the running process. Tests that rely on the local zone skip outside the three test
 * zones. Where a rule needs the current time it comes from a FakeClock. Many inputs lie around New
 * York's daylight-saving changes, where wall clock time and elapsed time differ.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "core/schedule/time_rules.h"
#include "support/fake_clock.h"
#include "support/time_zone_runner.h"

using talvo::TimeTextError;
using talvo::test::FakeClock;
using namespace std::chrono_literals;

namespace {

// Expects a text with its own designator, so the result does not depend on the local zone.
// Fractions of a second are kept, which the clock tests need.
QDateTime utc(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

// An expectation that depends on the local zone: one value per test zone.
struct PerZone {
    const char* utc;
    const char* kolkata;
    const char* newYork;

    // Looks up the zone at the time of the call, not when the table is built, so the same static
    // tables serve a run in each zone.
    QString forCurrentZone() const {
        const QString zone = talvo::test::currentTestTimeZone();
        if (zone == QLatin1String("UTC")) {
            return QString::fromLatin1(utc);
        }
        if (zone == QLatin1String("Asia/Kolkata")) {
            return QString::fromLatin1(kolkata);
        }
        if (zone == QLatin1String("America/New_York")) {
            return QString::fromLatin1(newYork);
        }
        // Any other zone gets a null string, which is no usable expectation;
        // TALVO_REQUIRE_TEST_ZONE at the top of a test keeps it from getting this far.
        return {};
    }
};

// Has to be a macro, because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave only the helper, and the test would go on.
#define TALVO_REQUIRE_TEST_ZONE()                                                    \
    if (talvo::test::currentTestTimeZone().isEmpty()) {                              \
        GTEST_SKIP() << "not one of the test zones; the zone matrix runs this test"; \
    }

// --- Reading UTC texts -----------------------------------------------------------------------

struct InstantCase {
    const char* text;
    const char* instant;  // ISO 8601 UTC, or nullptr when the instant depends on the zone
};

class TimeRulesUtcText : public ::testing::TestWithParam<InstantCase> {};

// The fraction is dropped towards the earlier second, also before 1970: 23:59:59.500 on 1969-12-31
// gives 23:59:59. Cutting the count of -500 milliseconds towards zero would give midnight instead.
TEST_P(TimeRulesUtcText, NamesTheInstantWithTheFractionDropped) {
    const auto& c = GetParam();
    // QDateTime compares instants, so the two sides may be in different zones: 15:30 at +05:30
    // equals 10:00Z.
    EXPECT_EQ(talvo::localInstant(QString::fromLatin1(c.text)), utc(c.instant)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Designators, TimeRulesUtcText,
    ::testing::Values(InstantCase{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-05-01T10:00:00.999Z", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-05-01T15:30:00+05:30", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-05-01T15:30:00+0530", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-05-01T06:00:00-04", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
                      InstantCase{"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
                      InstantCase{"1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59Z"},
                      // The repeated hour of New York's autumn change: both occurrences differ.
                      InstantCase{"2024-11-03T05:30:00Z", "2024-11-03T05:30:00Z"},
                      InstantCase{"2024-11-03T06:30:00Z", "2024-11-03T06:30:00Z"}));

TEST(TimeRules, UnreadableUtcTextsFailWithTheText) {
    // Covers dates that do not exist (2023-02-29, next to the valid 2024-02-29 above), hour 24,
    // minute 60, an offset of 25 hours, text after the Z, a point without digits, and parts that
    // are too short.
    for (const char* text : {"", "yesterday", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                             "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
                             "2024-05-01T10:00:00+25:00", "2024-05-01T10:00:00Zjunk",
                             "2024-05-01T10:00:00.Z", "2024-5-1T10:00:00Z", "2024-05-01T10Z"}) {
        // Written out instead of using EXPECT_THROW, because the message of the exception is
        // checked as well.
        try {
            talvo::localInstant(QString::fromLatin1(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const TimeTextError& error) {
            // The message has to quote the rejected text. An empty text is found in any message,
            // so for that entry only the exception itself is tested.
            EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        }
    }
}

// --- Local texts -----------------------------------------------------------------------------

struct LocalTextCase {
    const char* utcText;
    // The values stand in the order UTC, Kolkata, New York, as PerZone declares them.
    PerZone local;
};

class TimeRulesLocalText : public ::testing::TestWithParam<LocalTextCase> {};

TEST_P(TimeRulesLocalText, TimeConversionSecWritesTheLocalWallClock) {
    TALVO_REQUIRE_TEST_ZONE();
    const auto& c = GetParam();
    EXPECT_EQ(talvo::timeConversionSec(QString::fromLatin1(c.utcText)), c.local.forCurrentZone());
}

TEST_P(TimeRulesLocalText, CurrentDateTimeSecWritesNowTheSameWay) {
    TALVO_REQUIRE_TEST_ZONE();
    const auto& c = GetParam();
    // The added 999 milliseconds must not round the written second up: 10:00:00.999 is still
    // written as 10:00:00. So the table of the other test can be used unchanged.
    FakeClock clock(talvo::localInstant(QString::fromLatin1(c.utcText)).addMSecs(999));
    EXPECT_EQ(talvo::currentDateTimeSec(clock), c.local.forCurrentZone());
}

INSTANTIATE_TEST_SUITE_P(
    Zones, TimeRulesLocalText,
    ::testing::Values(
        LocalTextCase{"2024-05-01T10:00:00Z",
                      {"2024-05-01 10:00:00", "2024-05-01 15:30:00", "2024-05-01 06:00:00"}},
        LocalTextCase{"2024-12-31T20:00:00Z",
                      {"2024-12-31 20:00:00", "2025-01-01 01:30:00", "2024-12-31 15:00:00"}},
        // New York's spring change: 02:00 EST becomes 03:00 EDT at 07:00Z.
        LocalTextCase{"2024-03-10T06:59:59Z",
                      {"2024-03-10 06:59:59", "2024-03-10 12:29:59", "2024-03-10 01:59:59"}},
        LocalTextCase{"2024-03-10T07:00:00Z",
                      {"2024-03-10 07:00:00", "2024-03-10 12:30:00", "2024-03-10 03:00:00"}},
        // New York's autumn change: 02:00 EDT becomes 01:00 EST at 06:00Z.
        LocalTextCase{"2024-11-03T05:59:59Z",
                      {"2024-11-03 05:59:59", "2024-11-03 11:29:59", "2024-11-03 01:59:59"}},
        LocalTextCase{"2024-11-03T06:00:00Z",
                      {"2024-11-03 06:00:00", "2024-11-03 11:30:00", "2024-11-03 01:00:00"}}));

TEST(TimeRules, TextsWithoutADesignatorAreLocalTime) {
    TALVO_REQUIRE_TEST_ZONE();
    // The same clock reading of 10:00 is a different instant in each zone: Kolkata is 5:30 ahead
    // of UTC, which gives 04:30Z, and New York is 4 hours behind in May, which gives 14:00Z.
    const PerZone instant{"2024-05-01T10:00:00Z", "2024-05-01T04:30:00Z", "2024-05-01T14:00:00Z"};
    EXPECT_EQ(talvo::localInstant(QStringLiteral("2024-05-01T10:00:00")),
              utc(instant.forCurrentZone().toLatin1().constData()));
}

TEST(TimeRules, CurrentDateTimeUtcHasMillisecondsAndZ) {
    FakeClock clock(utc("2024-05-01T10:00:00.123Z"));
    EXPECT_EQ(talvo::currentDateTimeUTC(clock), "2024-05-01T10:00:00.123Z");
    // A whole second still gets three digits, so the text has the same length at any instant.
    clock.setNow(utc("2024-05-01T10:00:00Z"));
    EXPECT_EQ(talvo::currentDateTimeUTC(clock), "2024-05-01T10:00:00.000Z");
}

TEST(TimeRules, CurrentDateTimeDdMmmYyyyIsLocalTwelveHourEnglish) {
    TALVO_REQUIRE_TEST_ZONE();
    // The 700 milliseconds are dropped. 15:04:05Z is 20:34:05 in Kolkata and 11:04:05 in New York,
    // which gives both PM and AM results.
    FakeClock clock(utc("2024-05-01T15:04:05.700Z"));
    const PerZone expected{"01 May,2024 03:04:05 PM", "01 May,2024 08:34:05 PM",
                           "01 May,2024 11:04:05 AM"};
    EXPECT_EQ(talvo::currentDateTimeDDMMMYYY(clock), expected.forCurrentZone());
    // Shortly after midnight the hour is written as 12 AM, not 00. In New York it is still 19:30
    // on the day before, so the date has to be local too.
    clock.setNow(utc("2024-01-09T00:30:00Z"));
    const PerZone midnight{"09 Jan,2024 12:30:00 AM", "09 Jan,2024 06:00:00 AM",
                           "08 Jan,2024 07:30:00 PM"};
    EXPECT_EQ(talvo::currentDateTimeDDMMMYYY(clock), midnight.forCurrentZone());
}

// --- Durations -------------------------------------------------------------------------------

TEST(TimeRules, DurationsBetweenLocalTexts) {
    const QString a = QStringLiteral("2024-05-01 10:00:00");
    const QString b = QStringLiteral("2024-05-01 11:00:00");
    EXPECT_EQ(talvo::calculateDuration(a, b), 3600s);
    // calculateDurationInSeconds gives 56 seconds more than calculateDuration for the same texts.
    // The addition keeps its sign when the order is reversed: 3600 + 56 = 3656, but -3600 + 56 =
    // -3544.
    EXPECT_EQ(talvo::calculateDurationInSeconds(a, b), 3656s);
    EXPECT_EQ(talvo::calculateDuration(b, a), -3600s);
    EXPECT_EQ(talvo::calculateDurationInSeconds(b, a), -3544s);
    EXPECT_EQ(talvo::calculateDuration(a, a), 0s);
}

TEST(TimeRules, DurationsAreDifferencesOfInstantsAcrossDaylightSavingChanges) {
    TALVO_REQUIRE_TEST_ZONE();
    struct Case {
        const char* from;
        const char* to;
        // PerZone holds texts, so the numbers are written as texts and converted with toLongLong
        // for the comparison.
        PerZone seconds;
    };
    // 01:30 to 03:30 on New York's spring night is one real hour; 00:30 to 02:30 on its autumn
    // night is three.
    for (const Case& c :
         {Case{"2024-03-10 01:30:00", "2024-03-10 03:30:00", {"7200", "7200", "3600"}},
          Case{"2024-11-03 00:30:00", "2024-11-03 02:30:00", {"7200", "7200", "10800"}}}) {
        // In New York 01:30 to 03:30 in spring is 06:30Z to 07:30Z, 3600 seconds, and 00:30 to
        // 02:30 in autumn is 04:30Z to 07:30Z, 10800 seconds. Subtracting the clock readings would
        // give 7200 for both.
        EXPECT_EQ(talvo::calculateDuration(QString::fromLatin1(c.from), QString::fromLatin1(c.to))
                      .count(),
                  c.seconds.forCurrentZone().toLongLong())
            << c.from << " -> " << c.to;
    }
}

TEST(TimeRules, PlayLengthOfUtcSpansIsTheSameInEveryZone) {
    // Across New York's spring and autumn nights.
    struct Case {
        const char* start;
        const char* end;
        std::chrono::milliseconds length;
    };
    for (const Case& c : {Case{"2024-03-10T05:00:00Z", "2024-03-10T09:00:00Z", 4h},
                          Case{"2024-11-03T04:00:00Z", "2024-11-03T08:00:00Z", 4h},
                          Case{"2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z", 1h},
                          Case{"2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", 1h}}) {
        // Needs no zone check: the texts end in Z, so both instants and their distance are the
        // same wherever the test runs.
        const auto start = talvo::localInstant(QString::fromLatin1(c.start));
        const auto end = talvo::localInstant(QString::fromLatin1(c.end));
        EXPECT_EQ(talvo::calculateDuration(start, end), c.length) << c.start;
    }
    // Written as local texts the same spans stay right where the texts are unambiguous.
    const QString spring = talvo::timeConversionSec(QStringLiteral("2024-03-10T05:00:00Z"));
    const QString springEnd = talvo::timeConversionSec(QStringLiteral("2024-03-10T09:00:00Z"));
    // In New York the two texts read 00:00 and 05:00, yet the span is 4 hours, plus the 56
    // seconds. The autumn span from 05:30Z to 06:30Z could not make this trip, as both ends are
    // written as 01:30 there.
    EXPECT_EQ(talvo::calculateDurationInSeconds(spring, springEnd), 4h + 56s);
}

TEST(TimeRules, LocalTextsMustHaveTheExactForm) {
    // Durations accept only the form that timeConversionSec writes. The first text, with a T in
    // the middle, is refused here although localInstant reads it.
    for (const char* text : {"2024-05-01T10:00:00", "2024-05-01 10:00", "2024-05-01 10:00:00Z",
                             "2024-05-01 10:00:00.5", "01-05-2024 10:00:00", ""}) {
        EXPECT_THROW(talvo::calculateDuration(QString::fromLatin1(text),
                                              QStringLiteral("2024-05-01 10:00:00")),
                     TimeTextError)
            << text;
    }
}

// --- Hours of the day and ranges -------------------------------------------------------------

TEST(TimeRules, ConvertToDateTime24GivesTodayAtThatHour) {
    TALVO_REQUIRE_TEST_ZONE();
    // 2024-05-01 local in every test zone.
    FakeClock clock(utc("2024-05-01T12:00:00.250Z"));
    const QDate today(2024, 5, 1);
    struct Case {
        const char* text;
        QDate date;
        QTime time;
    };
    // Hours and minutes are added up and may run over: 24:00 is midnight of the next day, and
    // 10:75 is 10 hours and 75 minutes, so 11:15. Seconds are ignored, and single digits are
    // accepted.
    for (const Case& c :
         {Case{"08:30", today, QTime(8, 30)}, Case{"8:5", today, QTime(8, 5)},
          Case{"23:59:59", today, QTime(23, 59)}, Case{"00:00", today, QTime(0, 0)},
          Case{"24:00", today.addDays(1), QTime(0, 0)}, Case{"10:75", today, QTime(11, 15)}}) {
        const QDateTime result = talvo::convertToDateTime24(QString::fromLatin1(c.text), clock);
        // Converted to local time first, as "today" means the local date. The clock's 250
        // milliseconds must not leak into the result, because the expected times have none.
        EXPECT_EQ(result.toLocalTime().date(), c.date) << c.text;
        EXPECT_EQ(result.toLocalTime().time(), c.time) << c.text;
    }
    for (const char* text : {"0830", "ab:30", "08:xy", ""}) {
        EXPECT_THROW(talvo::convertToDateTime24(QString::fromLatin1(text), clock), TimeTextError)
            << text;
    }
}

TEST(TimeRules, ConvertToDateTime24OnASpringNightGivesARealInstant) {
    TALVO_REQUIRE_TEST_ZONE();
    FakeClock clock(utc("2024-03-10T12:00:00Z"));
    const QDateTime result = talvo::convertToDateTime24(QStringLiteral("02:30"), clock);
    ASSERT_TRUE(result.isValid());
    // In New York 02:30 does not exist that night; it is taken as the instant an hour on.
    const PerZone expected{"2024-03-10T02:30:00Z", "2024-03-09T21:00:00Z", "2024-03-10T07:30:00Z"};
    // New York's 02:30 read with the offset valid before the change is 07:30Z, which clocks there
    // show as 03:30. In Kolkata the clock's local date is also March 10, so its 02:30 is 21:00Z on
    // March 9.
    EXPECT_EQ(result, utc(expected.forCurrentZone().toLatin1().constData()));
}

// Both limits belong to the range, to the millisecond. This differs from the schedule selection,
// where a row that ends exactly now is already over.
TEST(TimeRules, IsCurrentTimeInRangeIncludesBothEnds) {
    const QDateTime start = utc("2024-05-01T10:00:00Z");
    const QDateTime end = utc("2024-05-01T11:00:00Z");
    struct Case {
        const char* now;
        bool inRange;
    };
    for (const Case& c :
         {Case{"2024-05-01T09:59:59.999Z", false}, Case{"2024-05-01T10:00:00Z", true},
          Case{"2024-05-01T10:30:00Z", true}, Case{"2024-05-01T11:00:00Z", true},
          Case{"2024-05-01T11:00:00.001Z", false}}) {
        FakeClock clock(utc(c.now));
        EXPECT_EQ(talvo::isCurrentTimeInRange(start, end, clock), c.inRange) << c.now;
    }
    FakeClock clock(utc("2024-05-01T10:30:00Z"));
    // With start and end exchanged nothing is in range, not even 10:30, which lies between the
    // two; the limits are not put in order.
    EXPECT_FALSE(talvo::isCurrentTimeInRange(end, start, clock));
}

}  // namespace
