#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace talvo {

class Clock;

// Builders for activity-log documents and their index ids. Key order is part of the format, so
// documents are ordered_json throughout.
class LogDocument {
  public:
    LogDocument() = delete;

    // The index that receives the documents of the player screen and of playback.
    static constexpr char kPlayerScreenIndex[] = "player-app-activity-logs-v2";

    // "logType" "Player-Screen", the activity, "logStatus" "INFO", device and company, the fixed
    // index name and the UTC time of now.
    static nlohmann::ordered_json playerScreen(const QString& activityType, const QString& deviceId,
                                               const QString& company, const Clock& clock);

    // A document id: the millisecond time in decimal, then "-" and a suffix that is unique in
    // this process and random across players, so that two documents of the same millisecond (or
    // of two players) never replace each other, while ids still sort by time.
    static QString documentId(std::int64_t msSinceEpoch);
};

}  // namespace talvo
