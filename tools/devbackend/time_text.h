#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace talvo::devbackend {

using TimePoint = std::chrono::system_clock::time_point;

// "2024-05-01T10:00:00.000Z"
std::string isoUtc(TimePoint when);
// "2024-05-01" and "10:00" in UTC.
std::string utcDate(TimePoint when);
std::string utcHourMinute(TimePoint when);

// Reads an ISO 8601 date-time with "Z" or an offset ("+02:00", "+0200"); a text without a zone
// is read as UTC. Gives nothing for anything else.
std::optional<TimePoint> parseIsoTime(const std::string& text);

// Reads a time relative to an anchor: "now", or a sign followed by one or more number-unit pairs
// with the units s, m, h and d ("+90s", "-1h", "+1d12h"). Gives nothing for anything else.
std::optional<std::chrono::seconds> parseRelativeTime(const std::string& text);

}  // namespace talvo::devbackend
