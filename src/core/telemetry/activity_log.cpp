/*
 * Sends activity documents to the log cluster and keeps those that could not be sent for later
 * rounds of re-sending. A new document goes straight out when online; when offline, or after a
 * failed send, it goes to m_keep. A round takes kept documents in limited numbers, and each answer
 * pulls in the next until nothing is left to take or a send fails. Between rounds a timer waits
 * for a growing pause, and syncLocalLogs() skips that wait.
 */
#include "core/telemetry/activity_log.h"

#include <algorithm>
#include <stdexcept>

#include "core/runtime/clock.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/telemetry/log_document.h"

namespace talvo {

namespace {
const Clock& requireClock(const Clock* clock) {
    if (clock == nullptr) {
        throw std::invalid_argument("ActivityLog needs a clock");
    }
    return *clock;
}
TimerFactory& requireTimers(TimerFactory* timers) {
    if (timers == nullptr) {
        throw std::invalid_argument("ActivityLog needs a timer factory");
    }
    return *timers;
}
}  // namespace

ActivityLog::ActivityLog(ElasticClient::Settings cluster, Services services, QObject* parent)
    : ActivityLog(std::move(cluster), std::move(services), Options{}, parent) {}

// Members are initialised in the order of their declaration, so m_options has to be declared
// before m_keep and m_pause, which read it.
ActivityLog::ActivityLog(ElasticClient::Settings cluster, Services services, Options options,
                         QObject* parent)
    : QObject(parent),
      m_clock(requireClock(services.clock)),
      m_timers(requireTimers(services.timers)),
      m_jitter(jitterOr(services.jitter)),
      m_isOnline(std::move(services.isOnline)),
      m_options(std::move(options)),
      m_client(std::move(cluster)),
      m_keep(m_options.keep),
      m_pause(m_options.firstPause) {
    // With a limit of 0 a round would take no documents and end at once, over and over.
    m_options.maxResendsInFlight = std::max(1, m_options.maxResendsInFlight);
    if (m_keep.size() > 0 && online()) {
        schedulePause();
    }
}

ActivityLog::~ActivityLog() = default;

bool ActivityLog::online() const {
    // Counts as online when no query is set; the value changes only once the query has returned.
    bool result = true;
    if (m_isOnline) {
        ErrorGuard::run("connectivity query", [&] { result = m_isOnline(); });
    }
    return result;
}

void ActivityLog::send(const nlohmann::ordered_json& document, std::function<void(bool)> done) {
    const auto index = document.find("logIndex");
    // A missing or non-text "logIndex" gives an empty index name.
    const QString indexName = index != document.end() && index->is_string()
                                  ? QString::fromStdString(index->get<std::string>())
                                  : QString();
    const QString id = LogDocument::documentId(m_clock.now().toMSecsSinceEpoch());
    ++m_pending;
    m_client.index(indexName, id, QByteArray::fromStdString(document.dump()), this,
                   [this, done = std::move(done)](bool sent) {
                       // Lowered before `done` and the signal, so both see a count without this
                       // document.
                       --m_pending;
                       done(sent);
                       emit documentAnswered(sent);
                   });
}

void ActivityLog::keep(const nlohmann::ordered_json& document) {
    m_keep.add(document);
    // A running round takes it up; otherwise the next round comes after the pause.
    if (!m_roundRunning && !m_resendTimer && online()) {
        schedulePause();
    }
}

void ActivityLog::elasticLogFunction(const nlohmann::ordered_json& document) {
    if (!online()) {
        keep(document);
        return;
    }
    // The document is captured by copy because the answer can come after the caller's own is gone.
    send(document, [this, document](bool sent) {
        if (!sent) {
            keep(document);
        }
    });
}

void ActivityLog::elasticLogActivity(const QList<nlohmann::ordered_json>& documents) {
    // Same rule as the direct sender: what cannot be sent is kept, not dropped.
    for (const auto& document : documents) {
        elasticLogFunction(document);
    }
}

void ActivityLog::syncLocalLogs() {
    if (!online()) {
        return;
    }
    // The connection is back: no need to wait for the pause.
    m_resendTimer.reset();
    startRound();
}

void ActivityLog::schedulePause() {
    // A waiting timer also tells keep() that a round is already due, so further documents neither
    // restart the wait nor lengthen the pause.
    m_resendTimer = m_timers.singleShot(m_jitter.spread(m_pause), [this] {
        m_resendTimer.reset();
        if (online()) {
            startRound();
        }
        // Offline: the return of the connection starts the next round (syncLocalLogs).
    });
    // Doubles the pause for the next wait, not this one. With a first pause of 10 and a longest of
    // 60 the waits are 10, 20, 40, 60, 60, before jitter.
    m_pause = std::min(m_pause * 2, m_options.longestPause);
}

void ActivityLog::startRound() {
    if (m_roundRunning || m_keep.waitingCount() == 0) {
        return;
    }
    qCInfo(lcTelemetry) << "re-sending" << m_keep.size() << "kept activity documents";
    m_roundRunning = true;
    m_roundFailed = false;
    pumpRound();
}

void ActivityLog::pumpRound() {
    if (!m_roundFailed && online()) {
        // With a limit of 4 and 3 in flight there is room for 1. The max() below keeps a negative
        // number from becoming a huge unsigned one.
        const int room = m_options.maxResendsInFlight - m_resendsInFlight;
        for (const auto& entry :
             m_keep.takeForResend(static_cast<std::size_t>(std::max(0, room)))) {
            const std::int64_t key = entry.key;
            ++m_resendsInFlight;
            send(entry.document, [this, key](bool sent) {
                --m_resendsInFlight;
                if (sent) {
                    m_keep.sent(key);
                    // One success shows that the cluster answers, so the next wait is short again.
                    m_pause = m_options.firstPause;
                } else {
                    m_keep.failed(key);
                    // Stops this round from taking more. Documents already in flight still get
                    // their answers, and the last of them ends the round.
                    m_roundFailed = true;
                }
                pumpRound();
            });
        }
    }
    // Reached after each answer as well as at the start, so a round that finds nothing to take
    // ends here too.
    if (m_resendsInFlight == 0) {
        roundEnded();
    }
}

void ActivityLog::roundEnded() {
    m_roundRunning = false;
    if (m_keep.size() == 0) {
        m_pause = m_options.firstPause;
        return;
    }
    // When offline no timer is set; syncLocalLogs() starts the next round.
    if (online()) {
        schedulePause();
    }
}

}  // namespace talvo
