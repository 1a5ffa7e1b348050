/*
 * Keeps schedules, their partitions and content rows in an SQLite file. The column lists drive the
 * rest: they give the CREATE TABLE text, the insert and select texts the constructor builds once,
 * and the names an update may set. Opening goes through a shared connection whose setup step
 * migrates the schema, and until that succeeds the row operations return early. Schedule and
 * partition inserts bind values in sorted column order, content inserts in table order, and
 * schedule reads go by column index, so lists, statements and converters must change together.
 */
#include "core/store/local_data_base.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/runtime/clock.h"
#include "core/runtime/logging.h"
#include "core/startup/paths.h"
#include "core/store/row_map.h"
#include "core/store/sqlite_connection.h"
#include "core/store/sqlite_file.h"
#include "core/store/sqlite_statement.h"
#include "core/version.h"

namespace talvo {
namespace {

// Both texts go unchanged into the CREATE TABLE statement. A column with used = false still exists
// in the table but is left out of the insert and select lists, so new rows hold its default there.
struct Column {
    const char* name;
    const char* declaration;
    bool used = true;  // written by inserts and read back into the row record
};

// Table layouts, in column order. Truth values are INTEGER NOT NULL DEFAULT 0.
const QList<Column>& scheduleColumns() {
    // The order matters: the schedule SELECT lists the columns this way and scheduleFrom() reads
    // them by index. Schema step 0 also creates the table from this list, so a column added here
    // reaches new files only; existing files need their own ALTER TABLE step in migrate().
    static const QList<Column> columns = {
        {"scheduleId", "TEXT"},
        {"scheduleName", "TEXT"},
        {"scheduleTimeStamp", "TEXT"},
        {"isResume", "INTEGER NOT NULL DEFAULT 0"},
        {"resumeDuration", "TEXT"},
        {"startDateUTC", "TEXT"},
        {"endDateUTC", "TEXT"},
        {"timeDifferenceInSec", "TEXT"},
        {"isCancelled", "INTEGER NOT NULL DEFAULT 0"},
        {"isCancelOnGoingSchedule", "INTEGER NOT NULL DEFAULT 0"},
        {"isSpecial", "INTEGER NOT NULL DEFAULT 0"},
        {"isSpecialUpcoming", "INTEGER NOT NULL DEFAULT 0"},
        {"isSpecialOnGoing", "INTEGER NOT NULL DEFAULT 0"},
        {"isSpecialUpcomingTime", "TEXT"},
        {"contentLength", "TEXT"},
        {"dynamicLayout", "TEXT"},
        {"syncType", "TEXT"},
        {"parentId", "TEXT"},
    };
    return columns;
}

// All three columns form the primary key, so inserting the same partition again changes no value,
// only the row's place in rowid order.
const QList<Column>& contentListColumns() {
    static const QList<Column> columns = {
        {"partitionId", "TEXT"},
        {"scheduleId", "TEXT"},
        {"scheduleTimeStamp", "TEXT"},
    };
    return columns;
}

// contentValues() repeats this order by hand, without the unused column. "position" has to stay
// last, because contentColumnsOfVersion1() gets the older layout by dropping the final entry.
const QList<Column>& contentColumnList() {
    static const QList<Column> columns = {
        {"contentId", "TEXT"},
        {"scheduleTimeStamp", "TEXT"},
        {"contentName", "TEXT"},
        {"fileName", "TEXT"},
        {"fileType", "TEXT"},
        {"fileLocalPath", "TEXT"},
        {"fileFormat", "TEXT"},
        {"scheduleId", "TEXT"},
        {"scheduleName", "TEXT"},
        {"url", "TEXT"},
        {"signedUrl", "TEXT"},
        {"contentDuration", "TEXT", false},  // created, never written or read: stays NULL
        {"fileSize", "TEXT"},
        {"duration", "TEXT"},
        {"transition", "TEXT"},
        {"startTransition", "TEXT"},
        {"endTransition", "TEXT"},
        {"volume", "TEXT"},
        {"partitionId", "TEXT"},
        {"htmlUrl", "TEXT"},
        {"scriptUrl", "TEXT"},
        {"latitude", "TEXT"},
        {"longitude", "TEXT"},
        {"temperature", "TEXT"},
        {"backgroundColor", "TEXT"},
        {"textColor", "TEXT"},
        {"timeZone", "TEXT"},
        {"rssDisplayType", "TEXT"},
        {"rssFeedUrl", "TEXT"},
        {"htmlContent", "TEXT"},
        {"htmlStyle", "TEXT"},
        {"templateContent", "TEXT"},
        {"contentAction", "TEXT"},
        {"volumePlayRangeType", "TEXT"},
        {"volumePlayRange", "TEXT"},
        {"orientation", "TEXT"},
        {"isSupportContent", "INTEGER NOT NULL DEFAULT 0"},
        // Added by schema version 2: the item's place in its partition's list.
        {"position", "INTEGER NOT NULL DEFAULT 0"},
    };
    return columns;
}

// The content columns that schema version 1 created (everything before "position").
QList<Column> contentColumnsOfVersion1() {
    // This is a copy, and removing from it detaches it from the shared static list, which keeps
    // its "position" entry.
    QList<Column> columns = contentColumnList();
    columns.removeLast();
    return columns;
}

// Keeps the table order of the columns that remain: the 38 content columns give 37 names, since
// contentDuration is skipped.
QStringList usedNames(const QList<Column>& columns) {
    QStringList names;
    for (const Column& column : columns) {
        if (column.used) {
            names.append(QString::fromLatin1(column.name));
        }
    }
    return names;
}

// The key clauses come after the columns because SQL wants table constraints last. For the
// partition table the result starts "CREATE TABLE contListTable (partitionId TEXT, scheduleId
// TEXT, scheduleTimeStamp TEXT, PRIMARY KEY (".
QString createTableSql(const QString& table, const QList<Column>& columns, const QString& keys) {
    QStringList parts;
    for (const Column& column : columns) {
        parts.append(QStringLiteral("%1 %2").arg(QLatin1String(column.name),
                                                 QLatin1String(column.declaration)));
    }
    parts.append(keys);
    return QStringLiteral("CREATE TABLE %1 (%2)").arg(table, parts.join(QStringLiteral(", ")));
}

// Columns in the order in which a record's map iterates them (QVariantMap is sorted by key), so
// that the values can be bound straight from the map.
QStringList mapOrder(QStringList columns) {
    // The sort must compare as QString's operator< does, that is case-sensitively.
    // "isCancelOnGoingSchedule" comes before "isCancelled" because 'O' sorts before 'l'; a
    // case-insensitive sort would swap the two and no longer match the map.
    columns.sort();
    return columns;
}

// Builds one placeholder per column, so three columns end in "VALUES (?, ?, ?)". The caller must
// bind its values in the same order as the columns passed here.
QString insertSql(const QString& table, const QStringList& columns) {
    QStringList marks;
    marks.fill(QStringLiteral("?"), columns.size());
    return QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
        .arg(table, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
}

// The values of a record's map, in mapOrder(columns); the map must hold exactly those columns.
QVariantList valuesOf(const QVariantMap& map, const QStringList& sortedColumns) {
    // keys() and values() walk the map in the same order, so once the keys equal the sorted
    // columns each value lines up with its placeholder. Without the check, a renamed or missing
    // key could put values under the wrong columns.
    if (map.keys() != sortedColumns) {
        throw DatabaseError(QStringLiteral("row columns (%1) do not match the table (%2)")
                                .arg(map.keys().join(QStringLiteral(", ")),
                                     sortedColumns.join(QStringLiteral(", "))));
    }
    return map.values();
}

// A content row's values in contentColumns() order, taken straight from the record: ingestion
// writes tens of thousands of rows at a time, and going through toMap() costs most of that.
QVariantList contentValues(const ContentModel& r) {
    // Nothing compares this list with the column names at run time, unlike valuesOf(). Two swapped
    // text fields would be stored under each other's column without an error, so check any edit
    // against contentColumnList(), leaving out contentDuration.
    return {r.contentId,
            r.scheduleTimeStamp,
            r.contentName,
            r.fileName,
            r.fileType,
            r.fileLocalPath,
            r.fileFormat,
            r.scheduleId,
            r.scheduleName,
            r.url,
            r.signedUrl,
            r.fileSize,
            r.duration,
            r.transition,
            r.startTransition,
            r.endTransition,
            r.volume,
            r.partitionId,
            r.htmlUrl,
            r.scriptUrl,
            r.latitude,
            r.longitude,
            r.temperature,
            r.backgroundColor,
            r.textColor,
            r.timeZone,
            r.rssDisplayType,
            r.rssFeedUrl,
            r.htmlContent,
            r.htmlStyle,
            r.templateContent,
            r.contentAction,
            r.volumePlayRangeType,
            r.volumePlayRange,
            r.orientation,
            row_map::truthValue(r.isSupportContent),
            r.position};
}

// The schedule row at the statement's current row, whose columns are the used schedule columns in
// table order.
ScheduleLocalDbModel scheduleFrom(const SqliteStatement& statement) {
    // Used only in the error text for a NULL column; it stays "schTable" even when the table was
    // given another name.
    static constexpr const char* kTable = "schTable";
    // Both lambdas advance this one counter, so the assignments below must run in column order:
    // scheduleId reads column 0, isResume column 3 and parentId column 17. Moving or dropping one
    // shifts every read after it. The name given to text() does not select the column, it only
    // appears in the error.
    int index = 0;
    auto text = [&](const char* column) {
        return row_map::textOf(statement.column(index++), column, kTable);
    };
    auto truth = [&] { return row_map::truthOf(statement.column(index++)); };
    ScheduleLocalDbModel row;
    row.scheduleId = text("scheduleId");
    row.scheduleName = text("scheduleName");
    row.scheduleTimeStamp = text("scheduleTimeStamp");
    row.isResume = truth();
    row.resumeDuration = text("resumeDuration");
    row.startDateUTC = text("startDateUTC");
    row.endDateUTC = text("endDateUTC");
    row.timeDifferenceInSec = text("timeDifferenceInSec");
    row.isCancelled = truth();
    row.isCancelOnGoingSchedule = truth();
    row.isSpecial = truth();
    row.isSpecialUpcoming = truth();
    row.isSpecialOnGoing = truth();
    row.isSpecialUpcomingTime = text("isSpecialUpcomingTime");
    row.contentLength = text("contentLength");
    row.dynamicLayout = text("dynamicLayout");
    row.syncType = text("syncType");
    row.parentId = text("parentId");
    return row;
}

void requireIdentifier(const QString& name) {
    // Accepts "contTable" or "_t1" and rejects an empty name, "1table" and "cont-table". The
    // pattern is compiled once and shared by all calls.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    if (!identifier.match(name).hasMatch()) {
        throw std::invalid_argument("not a valid table name: \"" + name.toStdString() + "\"");
    }
}

// Schema steps: step i brings a file from version i to version i + 1.
void migrate(SqliteConnection& db, int fromVersion, const LocalDataBase& tables) {
    // A file from a newer schema is left untouched, including its version number, so a later
    // program that knows that schema still finds it as it was.
    if (fromVersion > LocalDataBase::kSchemaVersion) {
        qCWarning(lcStore) << "database" << db.path() << "has schema version" << fromVersion
                           << "newer than" << LocalDataBase::kSchemaVersion << "; used as it is";
        return;
    }
    if (fromVersion == LocalDataBase::kSchemaVersion) {
        return;
    }
    // One transaction: a crash half-way must not leave tables without a version, which would make
    // every later start fail on "table already exists".
    db.transaction([&] {
        // A new file reports version 0 and passes through both steps below, which is why this one
        // creates the content table without "position".
        if (fromVersion < 1) {
            db.exec(createTableSql(tables.scheduleTableName(), scheduleColumns(),
                                   QStringLiteral("PRIMARY KEY (scheduleId, scheduleTimeStamp)")));
            db.exec(createTableSql(
                tables.contentListTableName(), contentListColumns(),
                QStringLiteral("PRIMARY KEY (partitionId, scheduleId, scheduleTimeStamp), "
                               "FOREIGN KEY (scheduleId, scheduleTimeStamp) REFERENCES %1 "
                               "(scheduleId, scheduleTimeStamp)")
                    .arg(tables.scheduleTableName())));
            db.exec(createTableSql(
                tables.contentTableName(), contentColumnsOfVersion1(),
                QStringLiteral("PRIMARY KEY (contentId, partitionId, scheduleId, "
                               "scheduleTimeStamp), "
                               "FOREIGN KEY (scheduleId, scheduleTimeStamp, partitionId) "
                               "REFERENCES %1 (scheduleId, scheduleTimeStamp, partitionId)")
                    .arg(tables.contentListTableName())));
        }
        // Runs for version 0 and version 1 alike. If step 0 had already created the column, this
        // ALTER TABLE would fail on a duplicate name. SQLite also demands a non-NULL default for a
        // NOT NULL column added this way.
        if (fromVersion < 2) {
            // Rows of older files keep position 0 and so read in their insertion order.
            db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN position INTEGER NOT NULL DEFAULT 0")
                        .arg(tables.contentTableName()));
        }
        db.exec(QStringLiteral("PRAGMA user_version = %1").arg(LocalDataBase::kSchemaVersion));
    });
}

}  // namespace

// Only checks names and builds SQL text; no file is touched before initializeDatabase() or
// openForReading().
LocalDataBase::LocalDataBase(QString scheduleTableName, QString contentListTableName,
                             QString contentTableName)
    : _scheduleTableName(std::move(scheduleTableName)),
      _contentListTableName(std::move(contentListTableName)),
      _contentTableName(std::move(contentTableName)) {
    // The names go into SQL text, so only plain identifiers are accepted.
    requireIdentifier(_scheduleTableName);
    requireIdentifier(_contentListTableName);
    requireIdentifier(_contentTableName);

    // The select lists keep table order, as scheduleFrom() needs it. The schedule insert below
    // uses the sorted order instead, because its values come from a map.
    const QString scheduleList = usedNames(scheduleColumns()).join(QStringLiteral(", "));
    const QString contentList = contentColumns().join(QStringLiteral(", "));
    _insertScheduleSql = insertSql(_scheduleTableName, mapOrder(usedNames(scheduleColumns())));
    _insertContentListSql =
        insertSql(_contentListTableName, mapOrder(usedNames(contentListColumns())));
    // Left in table order, unlike the two inserts above, to match contentValues().
    _insertContentSql = insertSql(_contentTableName, contentColumns());
    // Replacing a schedule row gives it a new rowid, so it moves to the end of this order.
    _selectSchedulesSql =
        QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(scheduleList, _scheduleTableName);
    // Rows a, b, c inserted with positions 1, 0, 0 come back as b, c, a: position decides first
    // and rowid settles the tie. The three placeholders are bound in the order schedule, time
    // stamp, partition.
    _selectPartitionContentSql =
        QStringLiteral(
            "SELECT %1 FROM %2 WHERE scheduleId = ? AND scheduleTimeStamp = ? AND "
            "partitionId = ? ORDER BY position, rowid")
            .arg(contentList, _contentTableName);
    _selectItemContentSql = QStringLiteral("SELECT %1 FROM %2 WHERE contentId = ? ORDER BY rowid")
                                .arg(contentList, _contentTableName);
}

// The number is parsed and printed again, so spaces and leading zeros vanish: " 0042 " gives
// "scheduledTable42.db". An empty text, "42a" or a value beyond 64 bits throws.
QString LocalDataBase::fileNameForBuild(const QString& buildNumber) {
    bool ok = false;
    const qlonglong number = buildNumber.trimmed().toLongLong(&ok, 10);
    if (!ok) {
        throw DatabaseError(
            QStringLiteral("the build number \"%1\" is not an integer").arg(buildNumber));
    }
    return QStringLiteral("scheduledTable%1.db").arg(number);
}

// The build number is part of the name, so a build with another number opens another file.
QString LocalDataBase::defaultFilePath() {
    return QDir(Paths::databasesDir())
        .filePath(fileNameForBuild(QString::fromUtf8(version::kBuildNumber)));
}

void LocalDataBase::initializeDatabase() {
    // The setup works on its db argument because _connection is assigned only after the call
    // returns. If opening or migrating throws, _connection keeps its earlier value. SQLite reads a
    // negative cache_size as KiB, so the cache may grow to 32 MiB.
    _connection = sharedSoundDatabase(defaultFilePath(), [this](SqliteConnection& db) {
        // Room for the whole timetable, so that reading a partition's rows does not go to the disk.
        db.exec(QStringLiteral("PRAGMA cache_size = -32768"));
        // user_version is 0 in a file that never had one set, which makes migrate() build the
        // tables.
        migrate(db, db.scalar(QStringLiteral("PRAGMA user_version")).toInt(), *this);
    });
}

// Uses the default table names and runs no migration, so the file must already hold those tables
// in the current layout; the content queries name "position" and fail without it.
LocalDataBase LocalDataBase::openForReading(const QString& path) {
    LocalDataBase db;
    db._connection = SqliteConnection::open(path, SqliteConnection::Access::ReadOnly);
    return db;
}

void LocalDataBase::insertSchedules(const ScheduleLocalDbModel& row) const {
    if (!_connection) {
        return;
    }
    // Column names do not depend on the table name, so one sorted list serves all instances.
    static const QStringList columns = mapOrder(usedNames(scheduleColumns()));
    _connection->run(_insertScheduleSql, valuesOf(row.toMap(), columns));
}

void LocalDataBase::insertContentList(const ContentListModel& row) const {
    if (!_connection) {
        return;
    }
    static const QStringList columns = mapOrder(usedNames(contentListColumns()));
    // valuesOf() throws before anything is written if the record's keys are not exactly the three
    // columns.
    _connection->run(_insertContentListSql, valuesOf(row.toMap(), columns));
}

void LocalDataBase::insertContent(const ContentModel& row) const {
    if (!_connection) {
        return;
    }
    // Outside a transaction SQLite commits each insert by itself, so bulk writers should wrap
    // their calls in transaction().
    _connection->run(_insertContentSql, contentValues(row));
}

QList<ScheduleLocalDbModel> LocalDataBase::retrieveSchedules() const {
    if (!_connection) {
        return {};
    }
    // Column by column, without a map per row: a large timetable has tens of thousands of rows.
    QList<ScheduleLocalDbModel> schedules;
    // Only DatabaseError becomes an empty list. A NULL text raises a plain std::runtime_error,
    // which this catch does not match, so it reaches the caller. If a step fails midway, the rows
    // read so far are dropped too.
    try {
        SqliteStatement statement = _connection->prepare(_selectSchedulesSql);
        while (statement.step()) {
            schedules.append(scheduleFrom(statement));  // a NULL text throws, as fromMap does
        }
    } catch (const DatabaseError& error) {
        qCWarning(lcStore) << "reading the schedules failed:" << error.what();
        return {};
    }
    return schedules;
}

std::optional<QString> LocalDataBase::firstScheduleOccurrence(const QString& scheduleId) const {
    if (!_connection) {
        return std::nullopt;
    }
    // Replacing a row moves it to the end: with occurrences A and B stored, inserting A again
    // makes B the first. A failing query throws here, unlike in hasSchedules().
    const QVariant occurrence = _connection->scalar(
        QStringLiteral(
            "SELECT scheduleTimeStamp FROM %1 WHERE scheduleId = ? ORDER BY rowid LIMIT 1")
            .arg(_scheduleTableName),
        {scheduleId});
    // An invalid value means that no row was found; an empty time stamp is still a valid value and
    // is returned.
    if (!occurrence.isValid()) {
        return std::nullopt;
    }
    return occurrence.toString();
}

bool LocalDataBase::hasSchedules() const {
    if (!_connection) {
        return false;
    }
    try {
        // The query selects the constant 1, so a valid result means that a row exists, whatever
        // its columns hold.
        return _connection
            ->scalar(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(_scheduleTableName))
            .isValid();
    } catch (const DatabaseError& error) {
        qCWarning(lcStore) << "reading the schedules failed:" << error.what();
        return false;
    }
}

namespace {
// One row that fromMap() rejects ends the whole conversion with its exception, so callers get all
// rows or none.
QList<ContentModel> toContent(const QList<QVariantMap>& rows) {
    QList<ContentModel> content;
    content.reserve(rows.size());
    for (const QVariantMap& row : rows) {
        content.append(ContentModel::fromMap(row));
    }
    return content;
}
}  // namespace

QList<ContentModel> LocalDataBase::queryContentList(const QString& scheduleId,
                                                    const QString& scheduleTimeStamp,
                                                    const QString& partitionId) const {
    if (!_connection) {
        return {};
    }
    return toContent(_connection->query(_selectPartitionContentSql,
                                        {scheduleId, scheduleTimeStamp, partitionId}));
}

QList<ContentModel> LocalDataBase::singleContent(const QString& contentId) const {
    if (!_connection) {
        return {};
    }
    // Ordered by rowid alone, since a position ranks rows only within one partition and these may
    // come from several.
    return toContent(_connection->query(_selectItemContentSql, {contentId}));
}

QStringList LocalDataBase::storedFileReferences() const {
    if (!_connection) {
        return {};
    }
    QStringList references;
    // One query per column, each naming its result "ref" so that the same loop can read both. The
    // != '' test also drops NULL, because comparing NULL is never true in SQL. DISTINCT removes
    // repeats within a column.
    for (const char* column : {"fileName", "fileLocalPath"}) {
        const QList<QVariantMap> rows =
            _connection->query(QStringLiteral("SELECT DISTINCT %1 AS ref FROM %2 WHERE %1 != ''")
                                   .arg(QLatin1String(column), _contentTableName));
        for (const QVariantMap& row : rows) {
            references.append(row.value(QStringLiteral("ref")).toString());
        }
    }
    return references;
}

void LocalDataBase::updateContent(const QString& contentId, const QVariantMap& values) const {
    // Without this return, an empty map would produce an UPDATE with nothing after SET, which is a
    // syntax error.
    if (!_connection || values.isEmpty()) {
        return;
    }
    QStringList assignments;
    QVariantList parameters;
    // All entries are checked before the single UPDATE runs, so a bad name or value late in the
    // map leaves the table unchanged.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // Column names end up in SQL text: only the table's own columns are accepted.
        const qsizetype index = contentColumns().indexOf(it.key());
        if (index < 0) {
            throw DatabaseError(
                QStringLiteral("%1 has no column \"%2\"").arg(_contentTableName, it.key()));
        }
        // A stored NULL in a text column would make ContentModel::fromMap() throw whenever the row
        // is read.
        if (!it->isValid() || it->isNull()) {
            throw DatabaseError(QStringLiteral("column \"%1\" of %2 cannot be set to NULL")
                                    .arg(it.key(), _contentTableName));
        }
        assignments.append(contentColumns().at(index) + QStringLiteral(" = ?"));
        parameters.append(*it);
    }
    // The id belongs to the last placeholder, so it is added after the new values. {duration:
    // "10", volume: "5"} gives "SET duration = ?, volume = ? WHERE contentId = ?" bound to "10",
    // "5" and the id.
    parameters.append(contentId);
    _connection->run(QStringLiteral("UPDATE %1 SET %2 WHERE contentId = ?")
                         .arg(_contentTableName, assignments.join(QStringLiteral(", "))),
                     parameters);
}

void LocalDataBase::deleteSingleContent(const QString& contentId) const {
    if (!_connection) {
        return;
    }
    _connection->run(QStringLiteral("DELETE FROM %1 WHERE contentId = ?").arg(_contentTableName),
                     {contentId});
}

void LocalDataBase::cancelSchedule(const QString& scheduleId) const {
    if (!_connection) {
        return;
    }
    // The rows stay and retrieveSchedules() still returns them, now flagged. Inserting the same
    // occurrence again overwrites the flag with the record's own isCancelled.
    _connection->run(QStringLiteral("UPDATE %1 SET isCancelled = 1 WHERE scheduleId = ?")
                         .arg(_scheduleTableName),
                     {scheduleId});
}

void LocalDataBase::deleteAllTasks() const {
    if (!_connection) {
        return;
    }
    // These are two statements; a caller that needs both or neither calls this inside
    // transaction().
    _connection->run(QStringLiteral("DELETE FROM %1").arg(_scheduleTableName));
    _connection->run(QStringLiteral("DELETE FROM %1").arg(_contentTableName));
}

void LocalDataBase::deleteScheduleOccurrence(const QString& scheduleId,
                                             const QString& scheduleTimeStamp) const {
    if (!_connection) {
        return;
    }
    // Both key parts must match, so other occurrences of the same schedule keep their rows.
    for (const QString& table : {_scheduleTableName, _contentTableName}) {
        _connection->run(
            QStringLiteral("DELETE FROM %1 WHERE scheduleId = ? AND scheduleTimeStamp = ?")
                .arg(table),
            {scheduleId, scheduleTimeStamp});
    }
}

void LocalDataBase::transaction(const std::function<void()>& body) const {
    // The body still runs without a database: its calls on this object do nothing, but its other
    // effects take place.
    if (!_connection) {
        body();
        return;
    }
    _connection->transaction(body);
}

// One list feeds the content insert, both content selects and the check in updateContent(), so
// marking a column unused removes it from all of them.
const QStringList& LocalDataBase::contentColumns() {
    static const QStringList columns = usedNames(contentColumnList());
    return columns;
}

}  // namespace talvo
