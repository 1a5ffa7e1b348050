/*
 * Stores unsent activity documents as rows of one SQLite table, whose rising ids give their age.
 * Construction opens the database, counts its rows and then moves in documents still held by the
 * settings. After that add() inserts rows, takeForResend() hands out the oldest ones, and the
 * caller ends each hand-out with sent() or failed(). m_count mirrors the number of rows, while
 * m_inFlight holds the keys handed out; that set exists in memory only, so after a restart every
 * row is waiting again.
 */
#include "core/telemetry/local_log_keep.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <limits>

#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/startup/paths.h"
#include "core/store/database_error.h"
#include "core/store/sqlite_connection.h"
#include "core/store/sqlite_file.h"

namespace talvo {

namespace {
constexpr char kFileName[] = "activityLogKeep.db";
// How often a full keep says again how many it has dropped.
constexpr std::uint64_t kDropReportEvery = 1000;
}  // namespace

LocalLogKeep::LocalLogKeep() : LocalLogKeep(Options{}) {}

// The bound is at least 1, because with 0 each add() would delete the document it has just
// inserted. open() has to come before the move, which needs the database, m_persistent and the row
// count.
LocalLogKeep::LocalLogKeep(Options options)
    : m_maxDocuments(std::max<std::size_t>(1, options.maxDocuments)) {
    const QString path = options.filePath.isEmpty() ? defaultFilePath() : options.filePath;
    open(path);
    moveSettingsKeepIn(path);
    if (m_count > 0) {
        qCInfo(lcTelemetry) << "activity documents kept from an earlier run:" << m_count;
    }
}

LocalLogKeep::~LocalLogKeep() = default;

QString LocalLogKeep::defaultFilePath() {
    return QDir(Paths::databasesDir()).filePath(QString::fromLatin1(kFileName));
}

void LocalLogKeep::open(const QString& path) {
    try {
        m_db = sharedSoundDatabase(path, [](SqliteConnection& db) {
            // A crash of the process loses nothing; a power cut may lose the last moments of the
            // journal, never the file. Spares the flash a sync per kept document.
            db.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
        });
        createTable();
        m_persistent = true;
    } catch (const std::exception& e) {
        qCWarning(lcTelemetry).noquote()
            << "the activity keep" << path
            << "cannot be opened (" + QString::fromUtf8(e.what()) +
                   "); documents that cannot be sent are kept in memory for this run only";
        // The file may have failed before or after the connection was made, so m_db is replaced as
        // a whole. The memory database starts empty and needs the table too. m_persistent stays
        // false, which also keeps moveSettingsKeepIn() from emptying the settings into a keep that
        // ends with the process.
        m_db = SqliteConnection::open(QStringLiteral(":memory:"));
        createTable();
    }
    // Counted once here and then adjusted with every insert and delete, so that size() and the
    // bound check need no query.
    m_count = static_cast<std::size_t>(
        m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM keptLogs")).toLongLong());
}

void LocalLogKeep::createTable() {
    m_db->exec(
        QStringLiteral("CREATE TABLE IF NOT EXISTS keptLogs (id INTEGER PRIMARY KEY, "
                       "document TEXT NOT NULL)"));
}

void LocalLogKeep::moveSettingsKeepIn(const QString& path) {
    const QString key = QString::fromLatin1(prefs::kStoredLogs);
    const QVariant stored = CacheHelper::getPrefs(key);
    if (!stored.isValid() || !m_persistent) {
        return;  // nothing to move, or nowhere lasting to move it to
    }
    const QString text = stored.toString();
    // With exceptions turned off, a text that is not JSON gives a discarded value. That is not an
    // array, so it takes the same branch as valid JSON of another type.
    const auto parsed = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    try {
        if (parsed.is_array()) {
            std::size_t moved = 0;
            // One transaction for the whole array: a failure part way leaves the settings as the
            // only holder, and the next start can try again without duplicates. Inserting in array
            // order lets the ids carry that order on.
            m_db->transaction([&] {
                for (const auto& item : parsed) {
                    if (item.is_object()) {
                        m_db->run(QStringLiteral("INSERT INTO keptLogs (document) VALUES (?)"),
                                  {QString::fromStdString(item.dump())});
                        ++moved;
                    }
                }
            });
            m_count += moved;
            qCInfo(lcTelemetry) << "moved" << moved
                                << "kept activity documents out of the settings into" << path;
            if (moved < parsed.size()) {
                qCWarning(lcTelemetry) << "skipped" << parsed.size() - moved
                                       << "stored activity entries that are not documents";
            }
        } else {
            // Not readable as documents, but not thrown away either: set aside beside the keep.
            QSaveFile aside(path + QStringLiteral(".storedLogs-unreadable"));
            // QSaveFile puts the file in place only at commit(), so a failed write leaves no
            // half-written copy. Unless the whole text was stored, the settings key is kept.
            if (!aside.open(QIODevice::WriteOnly) || aside.write(text.toUtf8()) < 0 ||
                !aside.commit()) {
                qCWarning(lcTelemetry) << "the stored activity documents are not readable and "
                                          "cannot be set aside; they stay in the settings";
                return;
            }
            qCWarning(lcTelemetry) << "the stored activity documents are not a JSON array; set "
                                      "aside as"
                                   << aside.fileName();
        }
    } catch (const std::exception& e) {
        qCWarning(lcTelemetry) << "the stored activity documents could not be moved into the keep;"
                               << "they stay in the settings:" << e.what();
        return;
    }
    // Reached only after the documents were committed or the text was set aside. Clearing the key
    // earlier could lose them if the process stopped in between.
    CacheHelper::clearPrefs(key);
    CacheHelper::flush();
    dropBeyondBound();
}

void LocalLogKeep::dropBeyondBound() {
    if (m_count <= m_maxDocuments) {
        return;
    }
    // Ids grow with each insert, so the lowest ones are the oldest. With a bound of 20000 and
    // 20003 rows, the three lowest ids are deleted.
    const std::size_t excess = m_count - m_maxDocuments;
    m_db->run(QStringLiteral("DELETE FROM keptLogs WHERE id IN "
                             "(SELECT id FROM keptLogs ORDER BY id LIMIT ?)"),
              {static_cast<qint64>(excess)});
    m_count -= excess;
    const std::uint64_t before = m_dropped;
    m_dropped += excess;
    // Warns at the first drop and then whenever the total passes a multiple of 1000. Going from
    // 999 to 1000 changes the quotient from 0 to 1 and is logged; going from 1000 to 1001 is not.
    if (before == 0 || before / kDropReportEvery != m_dropped / kDropReportEvery) {
        qCWarning(lcTelemetry) << "activity keep full (" << m_maxDocuments
                               << "documents); oldest documents dropped so far:" << m_dropped;
    }
    if (!m_inFlight.empty()) {
        // Documents being re-sent may have been among the dropped ones.
        const QVariant oldest = m_db->scalar(QStringLiteral("SELECT MIN(id) FROM keptLogs"));
        // Drops take the lowest ids, so any key below the smallest remaining id has lost its row.
        // Left in the set, such keys would make waitingCount() subtract documents that m_count no
        // longer includes. With no rows left, the maximum value clears the set.
        const std::int64_t first =
            oldest.isValid() ? oldest.toLongLong() : std::numeric_limits<std::int64_t>::max();
        std::erase_if(m_inFlight, [first](std::int64_t key) { return key < first; });
    }
}

void LocalLogKeep::add(const nlohmann::ordered_json& document) {
    try {
        const QString text = QString::fromStdString(document.dump());
        // The insert and the drop it may cause belong to one transaction. The count is raised
        // first because dropBeyondBound() compares it with the bound.
        m_db->transaction([&] {
            m_db->run(QStringLiteral("INSERT INTO keptLogs (document) VALUES (?)"), {text});
            ++m_count;
            dropBeyondBound();
        });
    } catch (const std::exception& e) {
        qCWarning(lcTelemetry) << "an activity document could not be kept:" << e.what();
        try {
            // A failed transaction does not restore m_count, so it is read again from the table.
            // If that fails too, the old value stays; add() lets neither error reach the caller.
            m_count = static_cast<std::size_t>(
                m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM keptLogs")).toLongLong());
        } catch (const std::exception&) {
        }
    }
}

QList<LocalLogKeep::Entry> LocalLogKeep::takeForResend(std::size_t count) {
    QList<Entry> out;
    if (count == 0) {
        return out;
    }
    try {
        // Rows already handed out are still in the table and may be the oldest, so the limit
        // allows for them. For 5 documents with 3 in flight, 8 rows are read; at most 3 are
        // skipped, which leaves 5 if the table has that many.
        const QList<QVariantMap> rows =
            m_db->query(QStringLiteral("SELECT id, document FROM keptLogs ORDER BY id LIMIT ?"),
                        {static_cast<qint64>(count + m_inFlight.size())});
        for (const QVariantMap& row : rows) {
            const std::int64_t key = row.value(QStringLiteral("id")).toLongLong();
            if (m_inFlight.contains(key)) {
                continue;
            }
            auto document = nlohmann::ordered_json::parse(
                row.value(QStringLiteral("document")).toString().toStdString(), nullptr, false);
            if (!document.is_object()) {
                qCWarning(lcTelemetry) << "a kept activity document is not readable; removed";
                // Deletes the row as if it had been sent; otherwise it would be read and refused
                // on each later call. The rows are already in a list, so the delete does not
                // disturb the loop, but the result may hold fewer than `count` entries.
                sent(key);
                continue;
            }
            m_inFlight.insert(key);
            out.append(Entry{key, std::move(document)});
            if (static_cast<std::size_t>(out.size()) == count) {
                break;
            }
        }
    } catch (const std::exception& e) {
        qCWarning(lcTelemetry) << "kept activity documents could not be read:" << e.what();
    }
    return out;
}

// The key leaves the in-flight set before the delete is tried. If the delete fails, the row is
// therefore waiting again and will be handed out once more.
void LocalLogKeep::sent(std::int64_t key) {
    m_inFlight.erase(key);
    try {
        m_db->run(QStringLiteral("DELETE FROM keptLogs WHERE id = ?"), {static_cast<qint64>(key)});
        // The row may already have been dropped by the bound while its send was under way. The
        // delete then changes nothing, and the count must not go down a second time.
        if (m_db->changes() > 0 && m_count > 0) {
            --m_count;
        }
    } catch (const std::exception& e) {
        qCWarning(lcTelemetry) << "a sent activity document could not be removed from the keep:"
                               << e.what();
    }
}

// The row never left the table, so forgetting the key is enough for takeForResend() to find it
// again under its old id.
void LocalLogKeep::failed(std::int64_t key) {
    m_inFlight.erase(key);
}

}  // namespace talvo
