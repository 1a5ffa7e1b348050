#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/telemetry/activity_logger.h"
#include "core/telemetry/elastic_client.h"
#include "core/telemetry/local_log_keep.h"

namespace talvo {

class Clock;
class TimerFactory;

// The activity log: sends documents to the search cluster and keeps those that cannot be sent.
//
// - elasticLogFunction: one document at a time (start-up, activation, schedule start and end).
// - elasticLogActivity: a batch (player-screen and playback events), sent from the same
//   background worker; documents that fail are kept as well.
// - syncLocalLogs: re-sends the kept documents; each stays kept until its send is confirmed.
//
// While the connectivity query reports offline, documents go straight to the keep. Documents are
// indexed under their "logIndex" with an id from LogDocument::documentId.
//
// Main thread only. Made after the settings store is open (it reads the earlier keep).
class ActivityLog final : public QObject, public ActivityLogger {
    Q_OBJECT

  public:
    struct Services {
        const Clock* clock = nullptr;    // required
        TimerFactory* timers = nullptr;  // required (batched keep writes)
        std::function<bool()> isOnline;  // absent: treated as online
    };

    ActivityLog(ElasticClient::Settings cluster, Services services,
                LocalLogKeep::Options keepOptions = {}, QObject* parent = nullptr);
    ~ActivityLog() override;

    void elasticLogFunction(const nlohmann::ordered_json& document) override;
    void elasticLogActivity(const QList<nlohmann::ordered_json>& documents) override;
    void syncLocalLogs() override;

    const LocalLogKeep& keep() const { return m_keep; }
    // Writes the keep to the settings store now (before the process ends).
    void flush() { m_keep.flush(); }
    // Sends that have not answered yet.
    int pendingSends() const { return m_pending; }

  signals:
    // One per document handed to the cluster: whether it counted as sent.
    void documentAnswered(bool sent);

  private:
    void send(const nlohmann::ordered_json& document, std::function<void(bool)> done);
    bool online() const;

    const Clock& m_clock;
    std::function<bool()> m_isOnline;
    ElasticClient m_client;
    LocalLogKeep m_keep;
    int m_pending = 0;
};

}  // namespace talvo
