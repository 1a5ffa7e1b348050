#include "core/telemetry/local_log_keep.h"

#include <algorithm>

#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"

namespace talvo {

namespace {
// Where a stored keep that cannot be read is set aside, so that the next write does not destroy it.
constexpr char kUnreadableKey[] = "storedLogs.unreadable";
}  // namespace

LocalLogKeep::LocalLogKeep(TimerFactory& timers) : LocalLogKeep(timers, Options{}) {}

LocalLogKeep::LocalLogKeep(TimerFactory& timers, Options options)
    : m_timers(timers), m_options(options) {
    m_options.maxDocuments = std::max<std::size_t>(1, m_options.maxDocuments);
    m_options.writeBatch = std::max<std::size_t>(1, m_options.writeBatch);
    load();
}

LocalLogKeep::~LocalLogKeep() {
    flush();
}

void LocalLogKeep::load() {
    const QString text = CacheHelper::getString(QLatin1String(prefs::kStoredLogs));
    if (text.isEmpty()) {
        return;
    }
    const auto parsed = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (!parsed.is_array()) {
        qCWarning(lcTelemetry) << "stored activity documents are not a JSON array; set aside under"
                               << kUnreadableKey;
        CacheHelper::setString(QLatin1String(kUnreadableKey), text);
        CacheHelper::clearPrefs(QLatin1String(prefs::kStoredLogs));
        return;
    }
    std::size_t skipped = 0;
    for (const auto& item : parsed) {
        if (item.is_object()) {
            m_entries.push_back(Slot{m_nextKey++, item, false});
        } else {
            ++skipped;
        }
    }
    if (skipped > 0) {
        qCWarning(lcTelemetry) << "skipped" << skipped
                               << "stored activity entries that are not documents";
    }
    qCInfo(lcTelemetry) << "activity documents kept from an earlier run:" << m_entries.size();
    if (m_entries.size() > m_options.maxDocuments) {
        const std::size_t excess = m_entries.size() - m_options.maxDocuments;
        m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(excess));
        m_dropped += excess;
        changed();
    }
}

void LocalLogKeep::add(const nlohmann::ordered_json& document) {
    m_entries.push_back(Slot{m_nextKey++, document, false});
    while (m_entries.size() > m_options.maxDocuments) {
        m_entries.pop_front();
        ++m_dropped;
        if (m_dropped == 1 || m_dropped % 1000 == 0) {
            qCWarning(lcTelemetry)
                << "activity keep full; oldest documents dropped so far:" << m_dropped;
        }
    }
    changed();
}

QList<LocalLogKeep::Entry> LocalLogKeep::takeForResend() {
    QList<Entry> out;
    for (Slot& slot : m_entries) {
        if (!slot.inFlight) {
            slot.inFlight = true;
            out.append(Entry{slot.key, slot.document});
        }
    }
    return out;
}

void LocalLogKeep::sent(std::uint64_t key) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [key](const Slot& slot) { return slot.key == key; });
    if (it != m_entries.end()) {
        m_entries.erase(it);
        changed();
    }
}

void LocalLogKeep::failed(std::uint64_t key) {
    for (Slot& slot : m_entries) {
        if (slot.key == key) {
            slot.inFlight = false;
            return;
        }
    }
}

std::size_t LocalLogKeep::waitingCount() const {
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(),
                                                  [](const Slot& slot) { return !slot.inFlight; }));
}

void LocalLogKeep::changed() {
    ++m_pendingChanges;
    if (m_pendingChanges >= m_options.writeBatch) {
        write();
        return;
    }
    if (!m_writeTimer) {
        m_writeTimer = m_timers.singleShot(m_options.writeDelay, [this] {
            m_writeTimer.reset();
            write();
        });
    }
}

void LocalLogKeep::flush() {
    if (m_pendingChanges > 0) {
        write();
    }
}

void LocalLogKeep::write() {
    m_writeTimer.reset();
    m_pendingChanges = 0;
    if (m_entries.empty()) {
        CacheHelper::clearPrefs(QLatin1String(prefs::kStoredLogs));
        return;
    }
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Slot& slot : m_entries) {
        array.push_back(slot.document);
    }
    if (!CacheHelper::setString(QLatin1String(prefs::kStoredLogs),
                                QString::fromStdString(array.dump()))) {
        qCWarning(lcTelemetry) << "could not store" << m_entries.size() << "activity documents";
    }
}

}  // namespace talvo
