/*
 * Writes rows through the store's operations into a real database file and compares what comes
 * back with the models that went in. Rows are replaced on their whole key, and a replaced row
 * moves to the end of its table, which decides several of the expected orders. Where a round trip
 * alone would prove too little, the tests read or change the tables with plain SQL through
 * connection(). Later tests cover hostile-looking values, NULL columns, failed queries, a store
 * that was never opened and table names that are refused.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <optional>
#include <stdexcept>
#include <vector>

#include "store_fixture.h"

namespace talvo::test {
namespace {

using Operations = StoreTest;

// Turns rows into texts such as "s1@t1" in the order given, so one comparison checks both which
// rows came back and their order.
QStringList ids(const QList<ScheduleLocalDbModel>& rows) {
    QStringList result;
    for (const auto& row : rows) {
        result.append(row.scheduleId + "@" + row.scheduleTimeStamp);
    }
    return result;
}

// Puts the whole key into the text, as in "c1/p1/s1@t1", so rows of one item in different
// partitions stay apart.
QStringList ids(const QList<ContentModel>& rows) {
    QStringList result;
    for (const auto& row : rows) {
        result.append(row.contentId + "/" + row.partitionId + "/" + row.scheduleId + "@" +
                      row.scheduleTimeStamp);
    }
    return result;
}

// The key is the id together with the occurrence: of four inserts, the last one meets an existing
// "s1@t1" and three rows remain.
TEST_F(Operations, InsertingTheSameScheduleKeyTwiceKeepsOneRowWithTheSecondValues) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t1", "first"));
    db.insertSchedules(schedule("s2", "t1"));
    db.insertSchedules(schedule("s1", "t2"));  // same id, other occurrence: a row of its own
    ScheduleLocalDbModel second = schedule("s1", "t1", "second");
    second.isSpecial = true;
    db.insertSchedules(second);

    const auto rows = db.retrieveSchedules();
    // Natural order: the replaced row was removed and appended.
    EXPECT_EQ(ids(rows), QStringList({"s2@t1", "s1@t2", "s1@t1"}));
    // Compares the complete model, so both the new name and the changed isSpecial must have
    // replaced the old values.
    EXPECT_EQ(rows.last(), second);
}

TEST_F(Operations, ContentAndPartitionRowsAreReplacedOnTheirWholeKey) {
    const LocalDataBase db = opened();
    db.insertContentList({"p1", "s1", "t1"});
    // Repeats all three values and so replaces the row; "p2" differs in one of them and gets its
    // own, which makes two.
    db.insertContentList({"p1", "s1", "t1"});
    db.insertContentList({"p2", "s1", "t1"});
    EXPECT_EQ(count(db, "contListTable"), 2);

    db.insertContent(content("c1", "s1", "t1", "p1"));
    db.insertContent(content("c1", "s1", "t1", "p2"));  // same item, other partition
    ContentModel changed = content("c1", "s1", "t1", "p1");
    // The path is not part of the key, so this insert replaces the p1 row and leaves the p2 row of
    // the same item alone.
    changed.fileLocalPath = "/data/DigitalSignage/c1.png";
    db.insertContent(changed);
    const auto rows = db.singleContent("c1");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows.contains(changed));
    EXPECT_TRUE(rows.contains(content("c1", "s1", "t1", "p2")));
}

// Six rows go in and three match. The others each miss by one part of the key: partition p2,
// occurrence t2 or schedule s2. No position is set by this test, and the rows come back as they
// were inserted, c3 first.
TEST_F(Operations, QueryContentListGivesOnePartitionOfOneOccurrenceInInsertionOrder) {
    const LocalDataBase db = opened();
    db.insertContent(content("c3", "s1", "t1", "p1"));
    db.insertContent(content("c1", "s1", "t1", "p2"));
    db.insertContent(content("c1", "s1", "t1", "p1"));
    db.insertContent(content("c2", "s1", "t2", "p1"));
    db.insertContent(content("c2", "s2", "t1", "p1"));
    db.insertContent(content("c2", "s1", "t1", "p1"));

    EXPECT_EQ(ids(db.queryContentList("s1", "t1", "p1")),
              QStringList({"c3/p1/s1@t1", "c1/p1/s1@t1", "c2/p1/s1@t1"}));
    EXPECT_EQ(db.queryContentList("s1", "t1", "p1").first(), content("c3", "s1", "t1", "p1"));
    // An unknown partition or schedule gives an empty list, not an error.
    EXPECT_TRUE(db.queryContentList("s1", "t1", "p9").isEmpty());
    EXPECT_TRUE(db.queryContentList("s9", "t1", "p1").isEmpty());
}

TEST_F(Operations, QueryContentListFollowsThePositionWhateverTheInsertionOrder) {
    const LocalDataBase db = opened();
    // As ingestion and late downloads write them: present files first, a replaced row last.
    const auto at = [&](const QString& id, int position) {
        ContentModel row = content(id, "s1", "t1", "p1");
        row.position = position;
        return row;
    };
    db.insertContent(at("c2", 2));
    db.insertContent(at("c0", 0));
    db.insertContent(at("c3", 3));
    db.insertContent(at("c1", 1));
    db.insertContent(at("c0", 0));  // replaced: appended at the end of the table

    // The table's natural order is now c2, c3, c1, c0; the positions have to bring the rows back
    // to 0, 1, 2, 3.
    EXPECT_EQ(ids(db.queryContentList("s1", "t1", "p1")),
              QStringList({"c0/p1/s1@t1", "c1/p1/s1@t1", "c2/p1/s1@t1", "c3/p1/s1@t1"}));
    EXPECT_EQ(db.queryContentList("s1", "t1", "p1").at(3).position, 3);
}

TEST_F(Operations, EveryContentFieldIsWrittenToItsOwnColumnAndReadBack) {
    const LocalDataBase db = opened();
    // Each text field holds its own column name, so a value bound to the wrong column shows.
    QVariantMap map;
    // Takes the names from the store's own list, so a column added there is covered without a
    // change here.
    for (const QString& column : LocalDataBase::contentColumns()) {
        map.insert(column, column);
    }
    // These two fields are not texts, so numbers replace the column names put in above.
    map.insert("isSupportContent", 1);
    map.insert("position", 5);
    const ContentModel row = ContentModel::fromMap(map);
    db.insertContent(row);
    // Read with plain SQL because a round trip could hide a mistake: if writing and reading
    // swapped the same two columns, the model would still compare equal.
    const QList<QVariantMap> stored =
        db.connection()->query("SELECT * FROM contTable WHERE contentId = 'contentId'");
    ASSERT_EQ(stored.size(), 1);
    for (const QString& column : LocalDataBase::contentColumns()) {
        EXPECT_EQ(stored.first().value(column), map.value(column)) << column.toStdString();
    }
    EXPECT_EQ(db.singleContent("contentId"), QList<ContentModel>({row}));
}

TEST_F(Operations, CancelScheduleMarksEveryOccurrenceOfThatScheduleOnly) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t1"));
    db.insertSchedules(schedule("s2", "t1"));
    db.insertSchedules(schedule("s1", "t2"));
    // Goes by the id alone, so both s1@t1 and s1@t2 are marked and s2 is not; the count below is
    // therefore 2.
    db.cancelSchedule("s1");
    for (const auto& row : db.retrieveSchedules()) {
        EXPECT_EQ(row.isCancelled, row.scheduleId == "s1") << row.scheduleId.toStdString();
    }
    EXPECT_EQ(db.connection()->scalar("SELECT count(*) FROM schTable WHERE isCancelled = 1"), 2);
}

// The first occurrence in the table's natural order (a row written again goes last), not in the
// order of the key's index.
TEST_F(Operations, FirstScheduleOccurrenceFollowsTheTablesNaturalOrder) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t2"));
    db.insertSchedules(schedule("s2", "t0"));
    db.insertSchedules(schedule("s1", "t1"));
    // t2 was written first, although t1 would come first in the order of the key.
    EXPECT_EQ(db.firstScheduleOccurrence("s1"), std::optional<QString>("t2"));
    // The same key again: the row is removed and appended, which leaves t1 as the earliest s1 row
    // in the table.
    db.insertSchedules(schedule("s1", "t2", "renamed"));
    EXPECT_EQ(db.firstScheduleOccurrence("s1"), std::optional<QString>("t1"));
    // An unknown schedule gives no value, and so does a store that was never opened; neither
    // throws.
    EXPECT_EQ(db.firstScheduleOccurrence("s3"), std::nullopt);
    EXPECT_EQ(LocalDataBase().firstScheduleOccurrence("s1"), std::nullopt);  // not opened
}

TEST_F(Operations, DeleteAllTasksEmptiesSchedulesAndContentButKeepsPartitions) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t1"));
    db.insertContentList({"p1", "s1", "t1"});
    db.insertContentList({"p2", "s1", "t1"});
    db.insertContent(content("c1", "s1", "t1", "p1"));
    // The partition rows are not touched and both must still be counted at the end.
    db.deleteAllTasks();
    EXPECT_TRUE(db.retrieveSchedules().isEmpty());
    EXPECT_EQ(count(db, "contTable"), 0);
    EXPECT_EQ(count(db, "contListTable"), 2);
}

TEST_F(Operations, UpdateContentSetsTheColumnsInEveryRowOfTheItem) {
    const LocalDataBase db = opened();
    db.insertContent(content("c1", "s1", "t1", "p1"));
    db.insertContent(content("c1", "s2", "t1", "p2"));
    db.insertContent(content("c2", "s1", "t1", "p1"));

    // The row is chosen by item id alone, so the copies in s1/p1 and s2/p2 both change. Columns
    // missing from the map keep their values.
    db.updateContent("c1", {{"fileLocalPath", "/content/new.mp4"},
                            {"fileFormat", "VIDEO"},
                            {"volume", "30"},
                            {"isSupportContent", true}});

    const auto rows = db.singleContent("c1");
    ASSERT_EQ(rows.size(), 2);
    for (const auto& row : rows) {
        EXPECT_EQ(row.fileLocalPath, "/content/new.mp4");
        EXPECT_EQ(row.fileFormat, "VIDEO");
        EXPECT_EQ(row.volume, "30");
        EXPECT_TRUE(row.isSupportContent);
        EXPECT_EQ(row.contentName, "c1 name");  // untouched column
    }
    EXPECT_EQ(db.singleContent("c2"), QList<ContentModel>({content("c2", "s1", "t1", "p1")}));
}

TEST_F(Operations, UpdateContentRejectsColumnsOutsideTheTableAndChangesNothing) {
    const LocalDataBase db = opened();
    db.insertContent(content("c1", "s1", "t1", "p1"));
    // Column names cannot be bound as SQL parameters the way values can, so they have to be
    // checked against the known ones. One bad name refuses the whole update: the second entry also
    // carries a valid fileName, which must not be written.
    const QList<QVariantMap> rejected = {
        {{"noSuchColumn", "x"}},
        {{"fileName", "ok.png"}, {"fileName = 'evil', url", "x"}},
        {{"url = 'x' WHERE 1=1; DROP TABLE contTable; --", "x"}},
        {{"contentDuration", "5"}},  // exists in the table but is never written
        {{"fileName", QVariant()}},  // NULL would make every later read of the row fail
    };
    for (const QVariantMap& values : rejected) {
        // Names the failing entry by its first key in the map's sorted order.
        SCOPED_TRACE(values.firstKey().toStdString());
        EXPECT_THROW(db.updateContent("c1", values), DatabaseError);
    }
    // The row must equal the one inserted in all its compared fields, which rules out a partly
    // applied update.
    EXPECT_EQ(db.singleContent("c1"), QList<ContentModel>({content("c1", "s1", "t1", "p1")}));
    EXPECT_EQ(count(db, "contTable"), 1);
}

TEST_F(Operations, DeleteSingleContentRemovesEveryRowOfTheItem) {
    const LocalDataBase db = opened();
    db.insertContent(content("c1", "s1", "t1", "p1"));
    db.insertContent(content("c1", "s2", "t2", "p2"));
    db.insertContent(content("c2", "s1", "t1", "p1"));
    // Like the update, it goes by the item id alone and takes the rows of both schedules; c2
    // stays.
    db.deleteSingleContent("c1");
    EXPECT_TRUE(db.singleContent("c1").isEmpty());
    EXPECT_EQ(db.singleContent("c2").size(), 1);
}

// Every field to its own column and back: texts all different, and each truth value set alone.
TEST_F(Operations, EveryScheduleFieldIsWrittenToItsOwnColumnAndReadBack) {
    const LocalDataBase db = opened();
    // The texts all differ, so two swapped columns would make the comparison fail. The truth
    // values are left at their defaults in this first row.
    ScheduleLocalDbModel texts;
    texts.scheduleId = "id";
    texts.scheduleName = "name";
    texts.scheduleTimeStamp = "occurrence";
    texts.resumeDuration = "resume";
    texts.startDateUTC = "2024-05-01T08:00:00.000Z";
    texts.endDateUTC = "2024-05-01T09:00:00.000Z";
    texts.timeDifferenceInSec = "3656";
    texts.isSpecialUpcomingTime = "2024-05-01T08:30:00.000Z";
    texts.contentLength = "3";
    texts.dynamicLayout = "[{\"id\":\"p1\"}]";
    texts.syncType = "SYNC";
    texts.parentId = "parent";
    QList<ScheduleLocalDbModel> rows{texts};
    // Pointers to members let one loop set each flag in turn. A new truth value in the model has
    // to be added here to be covered.
    const std::vector<bool ScheduleLocalDbModel::*> truths{
        &ScheduleLocalDbModel::isResume,
        &ScheduleLocalDbModel::isCancelled,
        &ScheduleLocalDbModel::isCancelOnGoingSchedule,
        &ScheduleLocalDbModel::isSpecial,
        &ScheduleLocalDbModel::isSpecialUpcoming,
        &ScheduleLocalDbModel::isSpecialOnGoing};
    for (std::size_t i = 0; i < truths.size(); ++i) {
        ScheduleLocalDbModel row = texts;
        // Each row needs its own key; with the same occurrence, the next insert would replace the
        // row before it.
        row.scheduleTimeStamp = QStringLiteral("occurrence-%1").arg(i);
        // One flag per row: if two flags were swapped on the way, the wrong one would read back as
        // true. With six flags and the plain row, seven rows are compared.
        row.*truths[i] = true;
        rows.append(row);
    }
    for (const ScheduleLocalDbModel& row : rows) {
        db.insertSchedules(row);
    }
    EXPECT_EQ(db.retrieveSchedules(), rows);
    // Reads the same file through the read-only opening while the first owner still has it open;
    // the rows and their order must agree.
    EXPECT_EQ(LocalDataBase::openForReading(db.connection()->path()).retrieveSchedules(), rows);
}

TEST_F(Operations, TruthValuesAreStoredAsOneAndZeroAndReadBack) {
    const LocalDataBase db = opened();
    ScheduleLocalDbModel row = schedule("s1", "t1");
    row.isResume = true;
    row.isCancelOnGoingSchedule = true;
    row.isSpecialOnGoing = true;
    db.insertSchedules(row);
    ContentModel item = content("c1", "s1", "t1", "p1");
    item.isSupportContent = true;
    db.insertContent(item);

    // Asks SQLite for the stored type too, because a text "1" could still read back as true
    // through the model.
    const QVariantMap stored = db.connection()
                                   ->query(
                                       "SELECT isResume, typeof(isResume) AS kind, "
                                       "isCancelled, isSpecial FROM schTable")
                                   .first();
    EXPECT_EQ(stored["isResume"], 1);
    EXPECT_EQ(stored["kind"], "integer");
    EXPECT_EQ(stored["isCancelled"], 0);
    EXPECT_EQ(stored["isSpecial"], 0);
    EXPECT_EQ(db.retrieveSchedules(), QList<ScheduleLocalDbModel>({row}));
    EXPECT_EQ(db.singleContent("c1"), QList<ContentModel>({item}));

    // A stored value other than 1 reads as false.
    db.connection()->run("UPDATE schTable SET isSpecial = 2, isResume = 0");
    EXPECT_FALSE(db.retrieveSchedules().first().isSpecial);
    EXPECT_FALSE(db.retrieveSchedules().first().isResume);
}

TEST_F(Operations, SqlLookingValuesAreStoredAndMatchedAsPlainData) {
    const LocalDataBase db = opened();
    // Quotes, statement separators, wildcards, a placeholder sign and non-ASCII letters would each
    // show up a value pasted into the SQL or matched as a pattern.
    const QStringList values = {"'; DROP TABLE schTable; --",
                                "O'Brien \"quoted\"",
                                "x' OR '1'='1",
                                "% _ \\ ?",
                                "Ünïcødé ✓ 日本",
                                ""};
    for (const QString& value : values) {
        SCOPED_TRACE(value.toStdString());
        // The value serves as key and as content at once, so both storing it and searching by it
        // are tried.
        ScheduleLocalDbModel row = schedule(value, value, value);
        row.dynamicLayout = value;
        db.insertSchedules(row);
        ContentModel item = content(value, value, value, value);
        item.htmlContent = value;
        db.insertContent(item);

        EXPECT_TRUE(db.retrieveSchedules().contains(row));
        EXPECT_EQ(db.queryContentList(value, value, value), QList<ContentModel>({item}));
        EXPECT_EQ(db.singleContent(value), QList<ContentModel>({item}));
        // Covers the update as well, where the value is both the new content and the id that is
        // matched.
        db.updateContent(value, {{"url", value}});
        EXPECT_EQ(db.singleContent(value).first().url, value);
    }
    // One row for each distinct value; it also shows that the table outlived the DROP TABLE text.
    EXPECT_EQ(count(db, "schTable"), values.size());
    // A condition text never matches more than the equal value.
    EXPECT_TRUE(db.queryContentList("x", "x", "x' OR '1'='1").isEmpty());
    // This text is itself one of the stored ids, so exactly one row may be cancelled. Run as a
    // condition, it would have matched them all.
    db.cancelSchedule("x' OR '1'='1");
    EXPECT_EQ(db.connection()->scalar("SELECT count(*) FROM schTable WHERE isCancelled = 1"), 1);
    // No item has this id, so nothing may be deleted and the count stays the same.
    db.deleteSingleContent("' OR 1=1 --");
    EXPECT_EQ(count(db, "contTable"), values.size());
}

TEST_F(Operations, ReadingARowWithANullTextColumnFails) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t1"));
    // Written past the store's own insert, which leaves the other text columns NULL.
    db.connection()->run("INSERT INTO schTable (scheduleId, scheduleTimeStamp) VALUES ('s2', 't')");
    // One unreadable row fails the whole read, although s1 is sound; no shortened list is given.
    EXPECT_THROW(db.retrieveSchedules(), std::runtime_error);

    db.insertContent(content("c1", "s1", "t1", "p1"));
    db.connection()->run("UPDATE contTable SET orientation = NULL");
    EXPECT_THROW(db.queryContentList("s1", "t1", "p1"), std::runtime_error);
    EXPECT_THROW(db.singleContent("c1"), std::runtime_error);
}

TEST_F(Operations, RetrieveSchedulesGivesAnEmptyListWhenTheQueryFails) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t1"));
    db.connection()->run("DROP TABLE schTable");
    // Reading the schedules turns a failed query into an empty list, so a caller cannot tell this
    // from a table without rows.
    EXPECT_TRUE(db.retrieveSchedules().isEmpty());
    // Other operations report the failure.
    EXPECT_THROW(db.insertSchedules(schedule("s1", "t1")), DatabaseError);
}

// Without a connection, writes return quietly and reads give empty lists. None of the calls may
// throw or create the database file.
TEST_F(Operations, EveryOperationDoesNothingBeforeTheDatabaseIsOpened) {
    const LocalDataBase db;
    EXPECT_FALSE(db.isOpen());
    db.insertSchedules(schedule("s1", "t1"));
    db.insertContentList({"p1", "s1", "t1"});
    db.insertContent(content("c1", "s1", "t1", "p1"));
    // The unknown column would throw DatabaseError on an open store; here the call returns before
    // it is checked.
    db.updateContent("c1", {{"noSuchColumn", "x"}});
    db.cancelSchedule("s1");
    db.deleteSingleContent("c1");
    db.deleteAllTasks();
    EXPECT_TRUE(db.retrieveSchedules().isEmpty());
    EXPECT_TRUE(db.queryContentList("s1", "t1", "p1").isEmpty());
    EXPECT_TRUE(db.singleContent("c1").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(LocalDataBase::defaultFilePath()));
    // Opened later, nothing from before is there.
    EXPECT_TRUE(opened().retrieveSchedules().isEmpty());
}

// Table names become part of the SQL text, where they cannot be bound like values, so the
// constructor refuses an empty name and names with a space or a semicolon.
TEST(LocalDataBaseNames, TableNamesMustBePlainIdentifiers) {
    EXPECT_NO_THROW(LocalDataBase("schTable", "contListTable", "contTable"));
    EXPECT_THROW(LocalDataBase("schTable; DROP TABLE x", "contListTable", "contTable"),
                 std::invalid_argument);
    EXPECT_THROW(LocalDataBase("schTable", "", "contTable"), std::invalid_argument);
    EXPECT_THROW(LocalDataBase("schTable", "contListTable", "cont Table"), std::invalid_argument);
}

}  // namespace
}  // namespace talvo::test
