#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "core/store/content_list_model.h"
#include "core/store/content_model.h"
#include "core/store/database_error.h"
#include "core/store/schedule_local_db_model.h"

namespace talvo {

class SqliteConnection;

// The local schedule database: schedules, their partitions and the partitions' content rows.
// The only code that talks to SQLite. All calls belong on the main thread and run synchronously,
// so statements take effect in the order they are issued; only a handle from openForReading()
// belongs to a worker thread.
//
// Every LocalDataBase that opens the same file shares one connection (process-wide), so what
// one writes the others read at once. Until initializeDatabase() has succeeded every other
// operation does nothing (lists come back empty). SQLite failures are thrown as DatabaseError
// unless an operation says otherwise.
class LocalDataBase {
  public:
    // 1: the three tables; 2: the content table's "position" column.
    static constexpr int kSchemaVersion = 2;

    // Throws std::invalid_argument when a name is not a plain SQL identifier.
    explicit LocalDataBase(QString scheduleTableName = QStringLiteral("schTable"),
                           QString contentListTableName = QStringLiteral("contListTable"),
                           QString contentTableName = QStringLiteral("contTable"));

    const QString& scheduleTableName() const { return _scheduleTableName; }
    const QString& contentListTableName() const { return _contentListTableName; }
    const QString& contentTableName() const { return _contentTableName; }

    // "scheduledTable" + the build number as a decimal integer + ".db". Throws DatabaseError when
    // the build number is not an integer.
    static QString fileNameForBuild(const QString& buildNumber);
    // Paths::databasesDir() + "/" + fileNameForBuild(talvo::version::kBuildNumber).
    static QString defaultFilePath();

    // Opens (creating if needed) defaultFilePath(), or joins the connection already open on it.
    // A new file gets the three tables at the current schema version; an older file is brought up
    // to it (its rows are kept); WAL journal. A corrupt file is moved
    // aside (renamed "<file>.corrupt-<yyyyMMdd-HHmmss>", with its -wal/-shm/-journal files) and a
    // new one is made. Any other failure to open throws DatabaseError.
    void initializeDatabase();
    // A handle on a read-only connection of its own to the existing database file at `path`
    // (a connection's path()), for a worker thread: it reads what other connections have
    // committed, and in WAL mode neither waits for their writes nor holds them up. It is no part
    // of the process's shared connection. Throws DatabaseError when the file cannot be opened.
    static LocalDataBase openForReading(const QString& path);
    bool isOpen() const { return _connection != nullptr; }
    // The shared connection (nullptr until opened).
    std::shared_ptr<SqliteConnection> connection() const { return _connection; }

    // Insert or replace (same primary key: the old row is removed, the new one appended).
    void insertSchedules(const ScheduleLocalDbModel& row) const;
    void insertContentList(const ContentListModel& row) const;
    void insertContent(const ContentModel& row) const;

    // Every schedule row in the table's natural (insertion) order. A failing query gives an empty
    // list; a row with a NULL text column throws.
    QList<ScheduleLocalDbModel> retrieveSchedules() const;
    // The scheduleTimeStamp of the schedule's first row in the table's natural order, found
    // through the key's index without reading every row; nothing when none is stored.
    std::optional<QString> firstScheduleOccurrence(const QString& scheduleId) const;
    // Whether at least one schedule row is stored, without reading the rows. A failing query
    // gives false, as an empty retrieveSchedules() would.
    bool hasSchedules() const;
    // The content rows of one partition of one schedule occurrence, in the order of their
    // `position` (rows of equal position in insertion order).
    QList<ContentModel> queryContentList(const QString& scheduleId,
                                         const QString& scheduleTimeStamp,
                                         const QString& partitionId) const;
    // Every content row of the item (one per partition and schedule occurrence holding it).
    QList<ContentModel> singleContent(const QString& contentId) const;
    // Every non-empty fileName and fileLocalPath of the content rows, each once: the files the
    // stored rows still need. Throws DatabaseError.
    QStringList storedFileReferences() const;

    // Sets the given columns (column name -> new value) in every content row of the item.
    // Throws DatabaseError, changing nothing, for a name outside contentColumns() or a NULL value.
    void updateContent(const QString& contentId, const QVariantMap& values) const;
    // Deletes every content row of the item.
    void deleteSingleContent(const QString& contentId) const;
    // Sets isCancelled = 1 in every schedule row with that scheduleId.
    void cancelSchedule(const QString& scheduleId) const;
    // Deletes every schedule row, then every content row; partition rows stay.
    void deleteAllTasks() const;
    // The same for one schedule occurrence: its schedule row, then its content rows.
    void deleteScheduleOccurrence(const QString& scheduleId,
                                  const QString& scheduleTimeStamp) const;

    // Runs `body` in one transaction: commits when it returns, rolls back and rethrows when it
    // throws. Calls may nest. When not opened, `body` simply runs.
    void transaction(const std::function<void()>& body) const;

    // The content columns that are written and read (every column of the content table except
    // the unused contentDuration), in table order. updateContent accepts exactly these.
    static const QStringList& contentColumns();

  private:
    QString _scheduleTableName;
    QString _contentListTableName;
    QString _contentTableName;
    // Statement texts, made once from the table names.
    QString _insertScheduleSql;
    QString _insertContentListSql;
    QString _insertContentSql;
    QString _selectSchedulesSql;
    QString _selectPartitionContentSql;
    QString _selectItemContentSql;
    std::shared_ptr<SqliteConnection> _connection;
};

}  // namespace talvo
