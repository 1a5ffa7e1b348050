/*
 * One strict parser reads date-time texts into fields and an optional zone offset. With an offset,
 * the fields become epoch milliseconds by integer calendar arithmetic; without one, Qt's
 * local-time rules decide. The other conversions and durations build on those instants instead of
 * comparing texts, and functions that need the present moment take it from the Clock they are
 * given. Nothing is kept between calls, and unreadable text surfaces as a TimeTextError.
 */
#include "core/schedule/time_rules.h"

#include <QLocale>
#include <QStringList>
#include <QTime>
#include <optional>

namespace talvo {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end and January and February belong
    // to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 584388 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years: January of year 0 becomes
    // y = -1, which must land in era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int daysInMonth(int y, int m) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, as it indexes the table unchecked.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Since this never returns, callers may dereference an optional right after the check that calls
// it.
[[noreturn]] void fail(const char* what, const QString& text) {
    throw TimeTextError(std::string(what) + ": \"" + text.toStdString() + "\"");
}

// A cursor over the text that reads fixed-width digit runs.
class Reader {
  public:
    // Only a reference is held, so the text must outlive the reader.
    explicit Reader(const QString& text) : m_text(text) {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_text.at(m_pos); }
    bool take(QChar c) {
        if (peek() == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // All or nothing: the cursor moves only when the full count of digits was read.
    std::optional<int> digits(int count) {
        if (m_pos + count > m_text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = m_text.at(m_pos + i);
            // QChar::isDigit also accepts digits of other scripts, for which subtracting '0' would
            // give a wrong value.
            if (!c.isDigit() || c.unicode() > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c.unicode() - '0');
        }
        m_pos += count;
        return value;
    }

  private:
    const QString& m_text;
    qsizetype m_pos = 0;
};

struct Parsed {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    std::optional<int> offsetSeconds;  // none: local time
};

// A date alone yields midnight with no offset. A zone is read only after a time of day, so
// "2024-05-01Z" fails on its trailing character.
Parsed parseIso(const QString& text) {
    Reader in(text);
    Parsed p;
    const auto y = in.digits(4);
    if (!y || !in.take(u'-')) {
        fail("not a date-time", text);
    }
    const auto mo = in.digits(2);
    if (!mo || !in.take(u'-')) {
        fail("not a date-time", text);
    }
    const auto d = in.digits(2);
    if (!d) {
        fail("not a date-time", text);
    }
    p.year = *y;
    p.month = *mo;
    p.day = *d;
    // The order matters: the month is tested before daysInMonth uses it as an index.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month)) {
        fail("date out of range", text);
    }
    if (in.take(u'T') || in.take(u't') || in.take(u' ')) {
        const auto h = in.digits(2);
        if (!h || !in.take(u':')) {
            fail("not a time of day", text);
        }
        const auto mi = in.digits(2);
        if (!mi) {
            fail("not a time of day", text);
        }
        p.hour = *h;
        p.minute = *mi;
        if (in.take(u':')) {
            const auto s = in.digits(2);
            if (!s) {
                fail("not a time of day", text);
            }
            p.second = *s;
            if (in.take(u'.') || in.take(u',')) {
                int count = 0;
                int scale = 100;
                while (!in.atEnd() && in.peek().isDigit() && in.peek().unicode() <= '9') {
                    const int digit = *in.digits(1);
                    // Digits past the third are consumed but dropped, so the value is cut, not
                    // rounded: ".25" gives 200 + 50 = 250 ms and ".9999" gives 999 ms.
                    if (count < 3) {
                        p.ms += digit * scale;
                        scale /= 10;
                    }
                    ++count;
                }
                if (count == 0) {
                    fail("empty fraction of a second", text);
                }
            }
        }
        // A leap second written as :60 is refused too.
        if (p.hour > 23 || p.minute > 59 || p.second > 59) {
            fail("time of day out of range", text);
        }
        if (in.take(u'Z') || in.take(u'z')) {
            p.offsetSeconds = 0;
        } else if (in.peek() == u'+' || in.peek() == u'-') {
            const int sign = in.peek() == u'-' ? -1 : 1;
            in.take(in.peek());
            const auto oh = in.digits(2);
            if (!oh) {
                fail("not a zone offset", text);
            }
            int om = 0;
            // "+05", "+0530" and "+05:30" all pass, but "+05:" fails because minutes must follow
            // once anything comes after the hours.
            if (!in.atEnd()) {
                in.take(u':');
                const auto m = in.digits(2);
                if (!m) {
                    fail("not a zone offset", text);
                }
                om = *m;
            }
            if (*oh > 23 || om > 59) {
                fail("zone offset out of range", text);
            }
            // The sign covers hours and minutes together: "-03:30" becomes -12600.
            p.offsetSeconds = sign * (*oh * 3600 + om * 60);
        }
    }
    if (!in.atEnd()) {
        fail("unexpected characters in date-time", text);
    }
    return p;
}

std::int64_t localToEpochMs(int year, int month, int day, int hour, int minute, int second,
                            int ms) {
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::LocalTime);
    // A wall time skipped by a daylight-saving change is invalid, but still carries the instant
    // shifted forward by the change.
    return local.toMSecsSinceEpoch();
}

// C++ division rounds toward zero, which would move instants before 1970 forward: -1500 / 1000 is
// -1, while this gives -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::int64_t utcTextToEpochMs(const QString& utcText) {
    const Parsed p = parseIso(utcText);
    if (!p.offsetSeconds) {
        return localToEpochMs(p.year, p.month, p.day, p.hour, p.minute, p.second, p.ms);
    }
    const std::int64_t days =
        daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
    // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600
    // seconds.
    const std::int64_t seconds =
        days * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second - *p.offsetSeconds;
    return seconds * kMsPerSecond + p.ms;
}

std::int64_t localInstantSecs(const QString& utcText) {
    return floorDiv(utcTextToEpochMs(utcText), kMsPerSecond);
}

QDateTime localInstant(const QString& utcText) {
    return QDateTime::fromSecsSinceEpoch(localInstantSecs(utcText));
}

QDateTime parseLocalText(const QString& localText) {
    // Exactly "yyyy-MM-dd HH:mm:ss".
    if (localText.size() != 19 || localText.at(10) != u' ') {
        fail("not a local time text", localText);
    }
    const Parsed p = parseIso(localText);
    // The length test alone would let "2024-05-01 10:30+05" through, since it also has 19
    // characters; its offset gives it away.
    if (p.offsetSeconds || p.ms != 0) {
        fail("not a local time text", localText);
    }
    return QDateTime::fromMSecsSinceEpoch(
        localToEpochMs(p.year, p.month, p.day, p.hour, p.minute, p.second, 0));
}

QString toLocalText(const QDateTime& instant) {
    return instant.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString timeConversionSec(const QString& utcText) {
    return toLocalText(localInstant(utcText));
}

QString currentDateTimeSec(const Clock& clock) {
    return toLocalText(clock.now());
}

QString currentDateTimeUTC(const Clock& clock) {
    // The Z is a literal in the pattern, so the conversion to UTC has to come first.
    return clock.now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QString currentDateTimeDDMMMYYY(const Clock& clock) {
    // The C locale keeps the month names English whatever the system language.
    return QLocale::c().toString(clock.now().toLocalTime(),
                                 QStringLiteral("dd MMM,yyyy hh:mm:ss AP"));
}

std::chrono::seconds calculateDuration(const QString& a, const QString& b) {
    const QDateTime from = parseLocalText(a);
    const QDateTime to = parseLocalText(b);
    // On a night when clocks skip from 02:00 to 03:00, 01:30:00 to 03:30:00 counts as 3600
    // seconds, not 7200.
    return std::chrono::seconds(from.secsTo(to));
}

std::chrono::seconds calculateDurationInSeconds(const QString& a, const QString& b) {
    // The margin is added to negative spans as well: 10:00:00 to 09:59:00 gives -60 + 56 = -4.
    return calculateDuration(a, b) + kPlayMargin;
}

std::chrono::milliseconds calculateDuration(const QDateTime& a, const QDateTime& b) {
    return std::chrono::milliseconds(b.toMSecsSinceEpoch() - a.toMSecsSinceEpoch());
}

QDateTime convertToDateTime24(const QString& hhmm, const Clock& clock) {
    const QStringList pieces = hhmm.split(u':');
    if (pieces.size() < 2) {
        fail("not an \"HH:mm\" time", hhmm);
    }
    bool hourOk = false;
    bool minuteOk = false;
    const int hour = pieces.at(0).toInt(&hourOk);
    const int minute = pieces.at(1).toInt(&minuteOk);
    if (!hourOk || !minuteOk) {
        fail("not an \"HH:mm\" time", hhmm);
    }
    // Out-of-range values carry over, so "24:00" is the next midnight.
    const std::int64_t totalMinutes = std::int64_t{hour} * 60 + minute;
    // Rounding down keeps the minute of the day within 0 to 1439 even for negative input: "-1:30"
    // is -30 minutes, so day -1 and minute 1410, yesterday at 23:30.
    const std::int64_t days = floorDiv(totalMinutes, 24 * 60);
    const auto minuteOfDay = static_cast<int>(totalMinutes - days * 24 * 60);
    // Whole days are added to the date, not 24-hour steps to an instant, so a daylight-saving
    // change does not shift the hour.
    const QDate date = clock.now().toLocalTime().date().addDays(days);
    return QDateTime::fromMSecsSinceEpoch(localToEpochMs(date.year(), date.month(), date.day(),
                                                         minuteOfDay / 60, minuteOfDay % 60, 0, 0));
}

bool isCurrentTimeInRange(const QDateTime& start, const QDateTime& end, const Clock& clock) {
    // The clock is read once so that both ends are tested against the same instant; a start after
    // the end never matches.
    const QDateTime now = clock.now();
    return now >= start && now <= end;
}

}  // namespace talvo
