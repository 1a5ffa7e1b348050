#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "core/runtime/clock.h"

// The player's time texts and the arithmetic on them.
//
// Two kinds of text meet here: the backend's UTC texts (ISO 8601 with a zone designator; a text
// without one is read as local time) and local texts "yyyy-MM-dd HH:mm:ss", which name a local
// wall-clock time. Comparisons and durations are always taken between instants, so they stay
// right across a daylight-saving change; a local text is only a way of writing an instant.
namespace talvo {

// Every play length runs this long past the schedule's nominal end.
inline constexpr std::chrono::seconds kPlayMargin{56};

// A time text that cannot be read. what() names the text.
class TimeTextError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Milliseconds since the epoch of a UTC text. Accepts "yyyy-MM-dd", optionally followed by "T"
// (or a blank) and "HH:mm", ":ss", a fraction of any length (cut to milliseconds) and a zone
// designator ("Z", "+HH:mm", "+HHmm" or "+HH"). Without a designator the text is local time.
// Throws TimeTextError.
std::int64_t utcTextToEpochMs(const QString& utcText);

// The instant a UTC text names, with the fraction of a second dropped, in local time. Selection
// compares these. Throws TimeTextError.
QDateTime localInstant(const QString& utcText);
// The same instant as whole seconds since the epoch.
std::int64_t localInstantSecs(const QString& utcText);

// A local text "yyyy-MM-dd HH:mm:ss" as an instant. A time that a daylight-saving change skips
// moves forward by the change; a time that occurs twice is taken as its later occurrence.
// Throws TimeTextError.
QDateTime parseLocalText(const QString& localText);
// An instant written as a local text (the fraction of a second dropped).
QString toLocalText(const QDateTime& instant);

// The same instant as `utcText`, written as a local text. Throws TimeTextError.
QString timeConversionSec(const QString& utcText);
// Now, as a local text.
QString currentDateTimeSec(const Clock& clock);
// Now in UTC: "yyyy-MM-ddTHH:mm:ss.zzzZ".
QString currentDateTimeUTC(const Clock& clock);
// Now, local, as "dd MMM,yyyy hh:mm:ss a" with English month names and AM/PM.
QString currentDateTimeDDMMMYYY(const Clock& clock);

// b - a between two local texts (negative when b is earlier). Throws TimeTextError.
std::chrono::seconds calculateDuration(const QString& a, const QString& b);
// b - a plus the play margin. Throws TimeTextError.
std::chrono::seconds calculateDurationInSeconds(const QString& a, const QString& b);
// b - a between two instants, to the millisecond.
std::chrono::milliseconds calculateDuration(const QDateTime& a, const QDateTime& b);

// Today's local date at hour and minute of "HH:mm", seconds 0; further ":" pieces are ignored.
// Hours and minutes past their range carry into the next unit ("24:00" is tomorrow's midnight).
// Throws TimeTextError for a text without ":" or with pieces that are not integers.
QDateTime convertToDateTime24(const QString& hhmm, const Clock& clock);

// Whether now lies within [start, end], both ends included.
bool isCurrentTimeInRange(const QDateTime& start, const QDateTime& end, const Clock& clock);

}  // namespace talvo
