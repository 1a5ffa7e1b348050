#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/runtime/jitter.h"
#include "core/runtime/timer_factory.h"
#include "core/telemetry/activity_logger.h"
#include "core/telemetry/elastic_client.h"
#include "core/telemetry/local_log_keep.h"

namespace talvo {

class Clock;

// The activity log: sends documents to the search cluster and keeps those that cannot be sent.
//
// - elasticLogFunction: one document at a time (start-up, activation, schedule start and end).
// - elasticLogActivity: a batch (player-screen and playback events), sent from the same
//   background worker; documents that fail are kept as well.
// - syncLocalLogs: re-sends the kept documents now (the connection is back).
//
// While the connectivity query reports offline, documents go straight to the keep. Documents are
// indexed under their "logIndex" with an id from LogDocument::documentId.
//
// Re-sending. While documents are kept and the device is online, they are sent again in rounds,
// oldest first, with at most `maxResendsInFlight` requests under way, so that new documents are
// never held up behind the keep and no request waits (and times out) in a queue. A round ends
// when the keep is empty or a send has failed; after a failed round the next one comes after a
// pause that starts at `firstPause` and doubles up to `longestPause`, and a confirmed send brings
// the pause back to `firstPause`. Each pause is spread by the jitter around that value. A cluster
// that is down while the network stays up (answering 429 or 5xx) is so tried again without waiting
// for a change of the connection.
//
// Main thread only. Made after the settings store is open (it moves an earlier keep out of it).
class ActivityLog final : public QObject, public ActivityLogger {
    Q_OBJECT

  public:
    struct Services {
        const Clock* clock = nullptr;    // required
        TimerFactory* timers = nullptr;  // required (the pauses between re-send rounds)
        std::function<bool()> isOnline;  // absent: treated as online
        Jitter* jitter = nullptr;        // spreads each pause; absent: the process's own
    };
    struct Options {
        LocalLogKeep::Options keep{};
        std::chrono::milliseconds firstPause{std::chrono::seconds(30)};
        std::chrono::milliseconds longestPause{std::chrono::minutes(10)};
        int maxResendsInFlight = 4;
    };

    ActivityLog(ElasticClient::Settings cluster, Services services, QObject* parent = nullptr);
    ActivityLog(ElasticClient::Settings cluster, Services services, Options options,
                QObject* parent = nullptr);
    ~ActivityLog() override;

    void elasticLogFunction(const nlohmann::ordered_json& document) override;
    void elasticLogActivity(const QList<nlohmann::ordered_json>& documents) override;
    void syncLocalLogs() override;

    const LocalLogKeep& keep() const { return m_keep; }
    // Sends that have not answered yet (new documents and re-sends).
    int pendingSends() const { return m_pending; }
    // Re-sends of kept documents that have not answered yet.
    int resendsInFlight() const { return m_resendsInFlight; }
    // Whether a round waits for its pause to end, and how long the next pause will be.
    bool resendScheduled() const { return m_resendTimer != nullptr; }
    std::chrono::milliseconds nextPause() const { return m_pause; }

  signals:
    // One per document handed to the cluster: whether it counted as sent.
    void documentAnswered(bool sent);

  private:
    void send(const nlohmann::ordered_json& document, std::function<void(bool)> done);
    bool online() const;
    void keep(const nlohmann::ordered_json& document);
    void startRound();
    void pumpRound();
    void roundEnded();
    void schedulePause();

    const Clock& m_clock;
    TimerFactory& m_timers;
    Jitter& m_jitter;
    std::function<bool()> m_isOnline;
    Options m_options;
    ElasticClient m_client;
    LocalLogKeep m_keep;
    int m_pending = 0;
    int m_resendsInFlight = 0;
    bool m_roundRunning = false;
    bool m_roundFailed = false;
    std::chrono::milliseconds m_pause;
    TimerPtr m_resendTimer;
};

}  // namespace talvo
