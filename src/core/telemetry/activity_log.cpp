#include "core/telemetry/activity_log.h"

#include <stdexcept>

#include "core/runtime/clock.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/runtime/timer_factory.h"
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

ActivityLog::ActivityLog(ElasticClient::Settings cluster, Services services,
                         LocalLogKeep::Options keepOptions, QObject* parent)
    : QObject(parent),
      m_clock(requireClock(services.clock)),
      m_isOnline(std::move(services.isOnline)),
      m_client(std::move(cluster)),
      m_keep(requireTimers(services.timers), keepOptions) {}

ActivityLog::~ActivityLog() = default;

bool ActivityLog::online() const {
    bool result = true;
    if (m_isOnline) {
        ErrorGuard::run("connectivity query", [&] { result = m_isOnline(); });
    }
    return result;
}

void ActivityLog::send(const nlohmann::ordered_json& document, std::function<void(bool)> done) {
    const auto index = document.find("logIndex");
    const QString indexName = index != document.end() && index->is_string()
                                  ? QString::fromStdString(index->get<std::string>())
                                  : QString();
    const QString id = LogDocument::documentId(m_clock.now().toMSecsSinceEpoch());
    ++m_pending;
    m_client.index(indexName, id, QByteArray::fromStdString(document.dump()), this,
                   [this, done = std::move(done)](bool sent) {
                       --m_pending;
                       done(sent);
                       emit documentAnswered(sent);
                   });
}

void ActivityLog::elasticLogFunction(const nlohmann::ordered_json& document) {
    if (!online()) {
        m_keep.add(document);
        return;
    }
    send(document, [this, document](bool sent) {
        if (!sent) {
            m_keep.add(document);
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
    const QList<LocalLogKeep::Entry> entries = m_keep.takeForResend();
    if (entries.isEmpty()) {
        return;
    }
    qCInfo(lcTelemetry) << "re-sending" << entries.size() << "kept activity documents";
    for (const auto& entry : entries) {
        const std::uint64_t key = entry.key;
        send(entry.document, [this, key](bool sent) {
            if (sent) {
                m_keep.sent(key);
            } else {
                m_keep.failed(key);
            }
        });
    }
}

}  // namespace talvo
