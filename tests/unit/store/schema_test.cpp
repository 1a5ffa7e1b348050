#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSet>

#include "core/version.h"
#include "store_fixture.h"

namespace talvo::test {
namespace {

struct ColumnInfo {
    QString name;
    QString type;
    bool notNull;
    QVariant defaultValue;  // as SQLite reports it: the default's SQL text, or NULL
    int pk;                 // position in the primary key, 0 when not part of it
};

QList<ColumnInfo> tableInfo(const LocalDataBase& db, const QString& table) {
    QList<ColumnInfo> columns;
    for (const QVariantMap& row :
         db.connection()->query(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        columns.append({row["name"].toString(), row["type"].toString(), row["notnull"].toInt() == 1,
                        row["dflt_value"], row["pk"].toInt()});
    }
    return columns;
}

// Gives nullable text columns without a default, all outside the primary key. withKey() fills in
// the key positions afterwards.
QList<ColumnInfo> textColumns(const QStringList& names) {
    QList<ColumnInfo> columns;
    for (const QString& name : names) {
        columns.append({name, "TEXT", false, QVariant(), 0});
    }
    return columns;
}

ColumnInfo flag(const QString& name) {
    return {name, "INTEGER", true, QStringLiteral("0"), 0};
}

void expectColumns(const QList<ColumnInfo>& actual, const QList<ColumnInfo>& expected,
                   const QString& table) {
    // A fatal check leaves only this helper, so the caller carries on with its other checks. It
    // has to come before the loop, which indexes both lists by the expected size.
    ASSERT_EQ(actual.size(), expected.size()) << table.toStdString();
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(table.toStdString() + " column " + std::to_string(i));
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].type, expected[i].type);
        EXPECT_EQ(actual[i].notNull, expected[i].notNull);
        // A null default and an empty one give the same toString(), so being null is compared on
        // its own.
        EXPECT_EQ(actual[i].defaultValue.isNull(), expected[i].defaultValue.isNull());
        EXPECT_EQ(actual[i].defaultValue.toString(), expected[i].defaultValue.toString());
        EXPECT_EQ(actual[i].pk, expected[i].pk);
    }
}

// Sets the place of each column in the primary key, counted from 1 in the order of key. For the
// key (scheduleId, scheduleTimeStamp), scheduleTimeStamp has index 1 and gets 2, while
// scheduleName is not found, so indexOf() gives -1 and it gets 0, which is SQLite's value for a
// column outside the key.
QList<ColumnInfo> withKey(QList<ColumnInfo> columns, const QStringList& key) {
    for (ColumnInfo& column : columns) {
        column.pk = static_cast<int>(key.indexOf(column.name)) + 1;
    }
    return columns;
}

QStringList names(const QList<ColumnInfo>& columns) {
    QStringList result;
    for (const ColumnInfo& column : columns) {
        result.append(column.name);
    }
    return result;
}

// A QVariantMap returns its keys sorted, not in table order, so record keys and column names are
// compared as sets.
QSet<QString> toSet(const QStringList& list) {
    return QSet<QString>(list.begin(), list.end());
}

// (from, to) pairs of each foreign key, in declaration order, with the referenced table.
QStringList foreignKeys(const LocalDataBase& db, const QString& table) {
    // SQLite returns one row per column of a composite key, so a reference over three columns
    // fills three entries.
    QStringList keys;
    for (const QVariantMap& row :
         db.connection()->query(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(table))) {
        keys.append(
            QStringLiteral("%1 %2->%3")
                .arg(row["table"].toString(), row["from"].toString(), row["to"].toString()));
    }
    return keys;
}

using Schema = StoreTest;

TEST_F(Schema, FirstStartCreatesTheFileWithTheThreeTablesAtTheCurrentVersion) {
    LocalDataBase db = opened();
    ASSERT_TRUE(db.isOpen());

    // The build number goes through toLongLong() because the file name carries it as a number,
    // without leading zeros.
    const QString expectedPath =
        QDir(databasesDir())
            .filePath(QStringLiteral("scheduledTable%1.db")
                          .arg(QString::fromUtf8(version::kBuildNumber).toLongLong()));
    EXPECT_TRUE(QFileInfo::exists(expectedPath)) << expectedPath.toStdString();
    // Canonical paths resolve symbolic links, so a temporary folder reached through a link still
    // compares equal. They are empty for a missing file, which is why existence is checked
    // separately.
    EXPECT_EQ(QFileInfo(db.connection()->path()).canonicalFilePath(),
              QFileInfo(expectedPath).canonicalFilePath());

    // A new file starts directly at the current version and does not pass through version one. A
    // later schema version changes this number here and in the two tests below that read it.
    EXPECT_EQ(db.connection()->scalar("PRAGMA user_version").toInt(), 2);
    EXPECT_EQ(db.connection()->scalar("PRAGMA journal_mode").toString(), "wal");
    // This setting belongs to the connection and is not stored in the file, so it has to be read
    // through the handle under test.
    EXPECT_EQ(db.connection()->scalar("PRAGMA foreign_keys").toInt(), 0);

    // Ordering by rowid gives the order of creation, in which each table comes after the one it
    // refers to.
    QStringList tables;
    for (const QVariantMap& row : db.connection()->query(
             "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
        tables.append(row["name"].toString());
    }
    EXPECT_EQ(tables, QStringList({"schTable", "contListTable", "contTable"}));
}

// The order of this list counts as well, since expectColumns() compares index by index.
TEST_F(Schema, ScheduleTableHasExactlyItsColumnsTypesDefaultsAndKey) {
    const LocalDataBase db = opened();
    const QList<ColumnInfo> expected = withKey(
        {
            {"scheduleId", "TEXT", false, {}, 0},
            {"scheduleName", "TEXT", false, {}, 0},
            {"scheduleTimeStamp", "TEXT", false, {}, 0},
            flag("isResume"),
            {"resumeDuration", "TEXT", false, {}, 0},
            {"startDateUTC", "TEXT", false, {}, 0},
            {"endDateUTC", "TEXT", false, {}, 0},
            {"timeDifferenceInSec", "TEXT", false, {}, 0},
            flag("isCancelled"),
            flag("isCancelOnGoingSchedule"),
            flag("isSpecial"),
            flag("isSpecialUpcoming"),
            flag("isSpecialOnGoing"),
            {"isSpecialUpcomingTime", "TEXT", false, {}, 0},
            {"contentLength", "TEXT", false, {}, 0},
            {"dynamicLayout", "TEXT", false, {}, 0},
            {"syncType", "TEXT", false, {}, 0},
            {"parentId", "TEXT", false, {}, 0},
        },
        {"scheduleId", "scheduleTimeStamp"});
    expectColumns(tableInfo(db, "schTable"), expected, "schTable");
    EXPECT_TRUE(foreignKeys(db, "schTable").isEmpty());
    // The record carries exactly the table's columns.
    EXPECT_EQ(toSet(ScheduleLocalDbModel().toMap().keys()), toSet(names(expected)));
}

TEST_F(Schema, PartitionTableHasItsKeyAndForeignKey) {
    const LocalDataBase db = opened();
    const QList<ColumnInfo> expected =
        withKey(textColumns({"partitionId", "scheduleId", "scheduleTimeStamp"}),
                {"partitionId", "scheduleId", "scheduleTimeStamp"});
    expectColumns(tableInfo(db, "contListTable"), expected, "contListTable");
    // The reference covers both columns of the schedule's primary key, because a scheduleId alone
    // does not identify a row in schTable.
    EXPECT_EQ(foreignKeys(db, "contListTable"),
              QStringList({"schTable scheduleId->scheduleId",
                           "schTable scheduleTimeStamp->scheduleTimeStamp"}));
    EXPECT_EQ(toSet(ContentListModel().toMap().keys()), toSet(names(expected)));
}

TEST_F(Schema, ContentTableHasItsColumnsInOrderKeyAndForeignKey) {
    const LocalDataBase db = opened();
    QList<ColumnInfo> expected = textColumns({"contentId",       "scheduleTimeStamp",
                                              "contentName",     "fileName",
                                              "fileType",        "fileLocalPath",
                                              "fileFormat",      "scheduleId",
                                              "scheduleName",    "url",
                                              "signedUrl",       "contentDuration",
                                              "fileSize",        "duration",
                                              "transition",      "startTransition",
                                              "endTransition",   "volume",
                                              "partitionId",     "htmlUrl",
                                              "scriptUrl",       "latitude",
                                              "longitude",       "temperature",
                                              "backgroundColor", "textColor",
                                              "timeZone",        "rssDisplayType",
                                              "rssFeedUrl",      "htmlContent",
                                              "htmlStyle",       "templateContent",
                                              "contentAction",   "volumePlayRangeType",
                                              "volumePlayRange", "orientation"});
    expected.append(flag("isSupportContent"));
    // The column stands last so that a new file has the same column order as an upgraded one,
    // where it is found at index 37.
    expected.append({"position", "INTEGER", true, QStringLiteral("0"), 0});
    // The key order is not the column order: partitionId is the 19th column but second in the key,
    // and scheduleTimeStamp is the 2nd column but fourth in the key.
    expected = withKey(expected, {"contentId", "partitionId", "scheduleId", "scheduleTimeStamp"});
    expectColumns(tableInfo(db, "contTable"), expected, "contTable");
    EXPECT_EQ(foreignKeys(db, "contTable"),
              QStringList({"contListTable scheduleId->scheduleId",
                           "contListTable scheduleTimeStamp->scheduleTimeStamp",
                           "contListTable partitionId->partitionId"}));

    // The record carries every column but contentDuration, which is never written or read.
    QStringList columns = names(expected);
    columns.removeAll("contentDuration");
    EXPECT_EQ(toSet(ContentModel().toMap().keys()), toSet(columns));
    // Unlike the map keys, this list is compared in order, so contentColumns() has to follow the
    // table.
    EXPECT_EQ(LocalDataBase::contentColumns(), columns);
}

TEST_F(Schema, SecondStartOpensTheSameFileUnchangedAndKeepsItsRows) {
    QList<QVariantMap> schemaBefore;
    {
        // The inner scope destroys the first handle before the file is opened again below.
        const LocalDataBase db = opened();
        db.insertSchedules(schedule("s1", "t1"));
        schemaBefore = db.connection()->query("SELECT type, name, sql FROM sqlite_master");
    }
    // Every holder is gone, so this is a real second open of the file.
    const LocalDataBase db = opened();
    // The sql column holds the text of each CREATE statement, so a table altered or built
    // differently on the second start would show up here.
    EXPECT_EQ(db.connection()->query("SELECT type, name, sql FROM sqlite_master"), schemaBefore);
    EXPECT_EQ(db.connection()->scalar("PRAGMA user_version").toInt(), 2);
    EXPECT_EQ(db.retrieveSchedules(), QList<ScheduleLocalDbModel>({schedule("s1", "t1")}));
}

TEST_F(Schema, AVersionOneFileGainsThePositionColumnAndKeepsItsRows) {
    // A file as the first schema version made it, with one schedule and two content rows.
    QDir().mkpath(databasesDir());
    // This has to be the very name that opened() will choose, or it would create a new file beside
    // this one and nothing would be upgraded.
    const QString path =
        QDir(databasesDir())
            .filePath(LocalDataBase::fileNameForBuild(QString::fromUtf8(version::kBuildNumber)));
    {
        // The bare connection is used because LocalDataBase would set up the current schema
        // itself.
        auto old = SqliteConnection::open(path);
        QStringList contentColumns = LocalDataBase::contentColumns();
        contentColumns.removeAll("position");
        // Taken out of the list because it is no text column. It is declared by hand below,
        // together with contentDuration, which contentColumns() does not contain.
        contentColumns.removeAll("isSupportContent");
        QStringList declarations;
        for (const QString& column : contentColumns) {
            declarations.append(column + " TEXT");
        }
        old->exec(
            "CREATE TABLE schTable (scheduleId TEXT, scheduleName TEXT, scheduleTimeStamp TEXT, "
            "isResume INTEGER NOT NULL DEFAULT 0, resumeDuration TEXT, startDateUTC TEXT, "
            "endDateUTC TEXT, timeDifferenceInSec TEXT, isCancelled INTEGER NOT NULL DEFAULT 0, "
            "isCancelOnGoingSchedule INTEGER NOT NULL DEFAULT 0, "
            "isSpecial INTEGER NOT NULL DEFAULT 0, isSpecialUpcoming INTEGER NOT NULL DEFAULT 0, "
            "isSpecialOnGoing INTEGER NOT NULL DEFAULT 0, isSpecialUpcomingTime TEXT, "
            "contentLength TEXT, dynamicLayout TEXT, syncType TEXT, parentId TEXT, "
            "PRIMARY KEY (scheduleId, scheduleTimeStamp))");
        old->exec(
            "CREATE TABLE contListTable (partitionId TEXT, scheduleId TEXT, "
            "scheduleTimeStamp TEXT, PRIMARY KEY (partitionId, scheduleId, "
            "scheduleTimeStamp))");
        // That makes 35 text columns from the list plus the two written here, 37 in all, so the
        // column added by the upgrade lands at index 37.
        old->exec("CREATE TABLE contTable (" + declarations.join(", ") +
                  ", contentDuration TEXT, isSupportContent INTEGER NOT NULL DEFAULT 0, "
                  "PRIMARY KEY (contentId, partitionId, scheduleId, scheduleTimeStamp))");
        // The version number tells the next open that this file still needs the upgrade, since a
        // new SQLite file starts at 0.
        old->exec("PRAGMA user_version = 1");
        QStringList marks;
        marks.fill("?", contentColumns.size());
        // Written as b, then a, so that the order of writing differs from the order of the key.
        // Rows sorted by contentId would fail the check at the end.
        for (const QString& id : {QString("b"), QString("a")}) {
            QVariantList values;
            const QVariantMap row = content(id, "s1", "t1", "p1").toMap();
            // Values are collected in the order of contentColumns, which is also the column list
            // of the INSERT, because the marks are bound by position.
            for (const QString& column : contentColumns) {
                values.append(row.value(column));
            }
            old->run("INSERT INTO contTable (" + contentColumns.join(", ") + ") VALUES (" +
                         marks.join(", ") + ")",
                     values);
        }
        // The other text columns stay null here. fromMap() refuses such a row, so the test counts
        // it below and does not read it as a record.
        old->run("INSERT INTO schTable (scheduleId, scheduleTimeStamp) VALUES ('s1', 't1')");
    }

    const LocalDataBase db = opened();
    EXPECT_EQ(db.connection()->scalar("PRAGMA user_version").toInt(), 2);
    // Skips the 37 old columns. Exactly one may be left, so this also fails if the upgrade adds
    // nothing or adds more than one column.
    expectColumns(tableInfo(db, "contTable").mid(37),
                  {{"position", "INTEGER", true, QStringLiteral("0"), 0}}, "contTable");
    // The old rows are kept, at place 0, in the order they were written.
    const QList<ContentModel> rows = db.queryContentList("s1", "t1", "p1");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], content("b", "s1", "t1", "p1"));
    EXPECT_EQ(rows[1], content("a", "s1", "t1", "p1"));
    EXPECT_EQ(count(db, "schTable"), 1);
}

// With enforcement on, SQLite would refuse this insert, so code that removes a schedule cannot
// count on the database to complain about the rows left behind.
TEST_F(Schema, ForeignKeysAreDeclaredButNotEnforced) {
    const LocalDataBase db = opened();
    // A content row whose partition and schedule do not exist is accepted.
    db.insertContent(content("c1", "nowhere", "t1", "p1"));
    EXPECT_EQ(db.singleContent("c1").size(), 1);
}

struct BuildNumberCase {
    const char* buildNumber;
    const char* fileName;  // nullptr: rejected
};

class BuildNumber : public ::testing::TestWithParam<BuildNumberCase> {};

TEST_P(BuildNumber, NamesTheFileOrIsRejected) {
    const BuildNumberCase& c = GetParam();
    // The null pointer has to be handled before the comparison, which would otherwise build a
    // string from it.
    if (c.fileName == nullptr) {
        EXPECT_THROW(LocalDataBase::fileNameForBuild(c.buildNumber), DatabaseError);
    } else {
        EXPECT_EQ(LocalDataBase::fileNameForBuild(c.buildNumber), c.fileName);
    }
}

// The whole text has to be a whole number: "12a" is refused and not read as 12, and an empty text
// is no number either. "007" is accepted and names the same file as "7".
INSTANTIATE_TEST_SUITE_P(Cases, BuildNumber,
                         ::testing::Values(BuildNumberCase{"42", "scheduledTable42.db"},
                                           BuildNumberCase{"007", "scheduledTable7.db"},
                                           BuildNumberCase{"1", "scheduledTable1.db"},
                                           BuildNumberCase{"", nullptr},
                                           BuildNumberCase{"1.5", nullptr},
                                           BuildNumberCase{"12a", nullptr},
                                           BuildNumberCase{"build", nullptr}));

}  // namespace
}  // namespace talvo::test
