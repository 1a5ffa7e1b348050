/*
 * Builds the JSON body of a player-screen activity entry and the ids under which documents are
 * indexed. The two are independent: the body takes its time from the given clock, while the id
 * uses the milliseconds passed in.
 */
#include "core/telemetry/log_document.h"

#include <QRandomGenerator>
#include <atomic>

#include "core/runtime/clock.h"
#include "core/schedule/time_rules.h"

namespace talvo {

nlohmann::ordered_json LogDocument::playerScreen(const QString& activityType,
                                                 const QString& deviceId, const QString& company,
                                                 const Clock& clock) {
    nlohmann::ordered_json document;
    document["logType"] = "Player-Screen";
    document["activityType"] = activityType.toStdString();
    document["logStatus"] = "INFO";
    document["deviceId"] = deviceId.toStdString();
    document["company"] = company.toStdString();
    document["logIndex"] = kPlayerScreenIndex;
    document["currentTime"] = currentDateTimeUTC(clock).toStdString();
    return document;
}

QString LogDocument::documentId(std::int64_t msSinceEpoch) {
    // The random part tells players apart; the counter tells documents of one process apart.
    static const quint32 processTag = QRandomGenerator::system()->generate();
    static std::atomic<std::uint32_t> sequence{0};
    // Each caller gets its own number even when threads call at once. Relaxed order is enough
    // because no other data depends on the counter.
    const std::uint32_t n = sequence.fetch_add(1, std::memory_order_relaxed);
    // Both parts are padded to 8 hex digits, so ids of one process and millisecond sort by
    // counter. Tag 0xab and counter 1 give the suffix "000000ab00000001".
    return QString::number(msSinceEpoch) + QLatin1Char('-') +
           QStringLiteral("%1").arg(processTag, 8, 16, QLatin1Char('0')) +
           QStringLiteral("%1").arg(n, 8, 16, QLatin1Char('0'));
}

}  // namespace talvo
