/*
 * Turns points in time into UTC text and reads absolute and relative times back from text. The
 * formatters split a time point into calendar fields with one helper and print them. The parsers
 * walk the text with a position that moves on as each piece is accepted, and text left over at the
 * end makes them fail. Bad input comes back as an empty optional, and no state is kept between
 * calls.
 */
#include "time_text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace talvo::devbackend {

namespace {

// gmtime_r fills a struct owned by the caller, so threads do not share the static buffer that
// gmtime uses.
std::tm utcParts(TimePoint when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

// Wants exactly `count` digits and moves `pos` past them on success. On failure `pos` stays where
// it was, but `value` may already be changed.
bool readDigits(const std::string& text, size_t& pos, size_t count, int& value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        // The cast matters: isdigit is undefined for the negative values a plain char can hold.
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// Consumes the character on a match and otherwise leaves `pos` alone, so a caller can try another
// one or treat it as optional.
bool expect(const std::string& text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

std::string isoUtc(TimePoint when) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // The C++ remainder takes the sign of the dividend, so a time before 1970 can give -250 here;
    // adding 1000 makes it 750 and keeps the printed field at three digits.
    long long fraction = millis % 1000;
    if (fraction < 0) {
        fraction += 1000;
    }
    const std::tm parts = utcParts(when);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, fraction);
    return buffer;
}

std::string utcDate(TimePoint when) {
    const std::tm parts = utcParts(when);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
    return buffer;
}

std::string utcHourMinute(TimePoint when) {
    const std::tm parts = utcParts(when);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", parts.tm_hour, parts.tm_min);
    return buffer;
}

std::optional<TimePoint> parseIsoTime(const std::string& text) {
    size_t pos = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, day)) {
        return std::nullopt;
    }
    // When 'T' does not match, nothing was consumed, so the blank is tried at the same position.
    if (!expect(text, pos, 'T') && !expect(text, pos, ' ')) {
        return std::nullopt;
    }
    if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, minute)) {
        return std::nullopt;
    }
    // Seconds may be left out and then stay 0, but once the colon is there two digits must follow.
    if (expect(text, pos, ':') && !readDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    long long micros = 0;
    if (expect(text, pos, '.')) {
        int digits = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
            // Six digits are kept and later ones are consumed but dropped: ".1234567" gives 123456
            // microseconds.
            if (digits < 6) {
                micros = micros * 10 + (text[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // Scales a short fraction up to microseconds: ".5" is read as 5 and multiplied by ten five
        // times, giving 500000.
        for (; digits < 6; ++digits) {
            micros *= 10;
        }
    }
    int offsetMinutes = 0;
    if (pos < text.size()) {
        const char sign = text[pos];
        if (sign == 'Z' || sign == 'z') {
            ++pos;
        } else if (sign == '+' || sign == '-') {
            ++pos;
            int offHour = 0;
            int offMinute = 0;
            if (!readDigits(text, pos, 2, offHour)) {
                return std::nullopt;
            }
            // The result is ignored on purpose, as the colon between offset hours and minutes is
            // optional.
            expect(text, pos, ':');
            if (!readDigits(text, pos, 2, offMinute)) {
                return std::nullopt;
            }
            // The sign covers hours and minutes together: "-02:30" gives -150.
            offsetMinutes = (offHour * 60 + offMinute) * (sign == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Leftover text is refused here. The digits carry no sign, so hour, minute and second need
    // just an upper limit; second 60 admits a leap second, which timegm carries into the next
    // minute.
    if (pos != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the local zone of the machine.
    const std::time_t seconds = timegm(&parts);
    // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00+02:00 becomes
    // 08:00 UTC.
    return std::chrono::system_clock::from_time_t(seconds) - std::chrono::minutes(offsetMinutes) +
           std::chrono::microseconds(micros);
}

std::optional<std::chrono::seconds> parseRelativeTime(const std::string& text) {
    if (text == "now") {
        return std::chrono::seconds(0);
    }
    // The shortest valid form has three characters: sign, digit and unit.
    if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) {
        return std::nullopt;
    }
    const long long sign = text[0] == '-' ? -1 : 1;
    long long total = 0;
    size_t pos = 1;
    while (pos < text.size()) {
        long long number = 0;
        size_t digits = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
            number = number * 10 + (text[pos] - '0');
            ++pos;
            // Nine digits cap a number at 999999999, which still fits a long long after the
            // largest factor, 86400.
            if (++digits > 9) {
                return std::nullopt;
            }
        }
        // Refuses a unit without a number and a number without a unit, such as "+12".
        if (digits == 0 || pos >= text.size()) {
            return std::nullopt;
        }
        switch (text[pos]) {
            case 's':
                total += number;
                break;
            case 'm':
                total += number * 60;
                break;
            case 'h':
                total += number * 3600;
                break;
            case 'd':
                total += number * 86400;
                break;
            default:
                return std::nullopt;
        }
        ++pos;
    }
    // The sign applies to the whole sum, so "-1d12h" is -(86400 + 43200) = -129600 seconds.
    return std::chrono::seconds(sign * total);
}

}  // namespace talvo::devbackend
