#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

namespace talvo {

class SqliteConnection;

// The activity-log documents that could not be sent, oldest first, in a database of their own
// (SQLite, WAL): each document is written once when it is kept and deleted once its send is
// confirmed, so keeping one costs a few KiB of writes however full the keep is, and nothing of it
// lives in the settings file or in memory.
//
// - A document handed out for re-sending stays kept until its send is confirmed, and goes back
//   to waiting when the send fails: neither a restart nor a failed re-send loses it.
// - The keep is bounded; beyond `maxDocuments` the oldest are dropped and their number logged.
// - The keep of an earlier version (the settings key "storedLogs", one JSON array text) is moved
//   in once when the keep is opened, then removed from the settings.
// - A file that cannot be opened leaves a keep in memory for this run (logged).
//
// Main thread only (it uses the settings store and the database).
class LocalLogKeep {
  public:
    struct Options {
        std::size_t maxDocuments = 20000;
        QString filePath;  // empty: defaultFilePath()
    };
    struct Entry {
        std::int64_t key = 0;
        nlohmann::ordered_json document;
    };

    LocalLogKeep();
    explicit LocalLogKeep(Options options);
    ~LocalLogKeep();
    LocalLogKeep(const LocalLogKeep&) = delete;
    LocalLogKeep& operator=(const LocalLogKeep&) = delete;

    // <data>/databases/activityLogKeep.db
    static QString defaultFilePath();

    void add(const nlohmann::ordered_json& document);
    // Up to `count` of the documents not handed out yet, oldest first; they are marked as being
    // re-sent.
    QList<Entry> takeForResend(std::size_t count);
    // The re-send of `key` was confirmed: the document leaves the keep.
    void sent(std::int64_t key);
    // The re-send of `key` failed: the document waits for the next re-send, in its old place.
    void failed(std::int64_t key);

    std::size_t size() const { return m_count; }
    std::size_t waitingCount() const { return m_count - m_inFlight.size(); }
    // Documents dropped because the keep was full, since it was opened.
    std::uint64_t droppedCount() const { return m_dropped; }
    // False when the file could not be opened and the keep lives in memory for this run.
    bool isPersistent() const { return m_persistent; }

  private:
    void open(const QString& path);
    void createTable();
    void moveSettingsKeepIn(const QString& path);
    void dropBeyondBound();

    std::shared_ptr<SqliteConnection> m_db;
    std::size_t m_maxDocuments;
    std::size_t m_count = 0;
    std::uint64_t m_dropped = 0;
    std::set<std::int64_t> m_inFlight;
    bool m_persistent = false;
};

}  // namespace talvo
