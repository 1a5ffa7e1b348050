/*
 * Checks how the three store records turn into maps keyed by column name and back again, with no
 * database involved. Most tests start from a record's toMap(), overwrite or remove one key and
 * hand the result to fromMap(). Two rules for odd input are fixed here: a truth column that is not
 * the number one reads as false, while a text column that is absent or null makes fromMap() throw
 * an error naming that column.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/store/content_list_model.h"
#include "core/store/content_model.h"
#include "core/store/schedule_local_db_model.h"

namespace talvo {
namespace {

// Two flags are set and the others keep their defaults, so a single row shows both a flag stored
// as 1 (isCancelled) and one stored as 0 (isResume).
ScheduleLocalDbModel sampleSchedule() {
    ScheduleLocalDbModel row;
    row.scheduleId = "s1";
    row.scheduleName = "Lobby";
    row.scheduleTimeStamp = "2024-05-01 08:00:00";
    row.isCancelled = true;
    row.isSpecial = true;
    row.isSpecialUpcomingTime = "2024-05-01 08:30:00";
    row.dynamicLayout = "[]";
    row.parentId = "parent";
    return row;
}

TEST(RowRecords, MapsUseColumnNamesAndTruthValuesAsIntegers) {
    const QVariantMap map = sampleSchedule().toMap();
    // The same 18 columns are listed for schTable in the schema test, so a new field has to be
    // added in both places.
    EXPECT_EQ(map.size(), 18);
    EXPECT_EQ(map["scheduleName"], QVariant(QString("Lobby")));
    // The type is checked apart from the value because a bool variant would also give 1 from
    // toInt().
    EXPECT_EQ(map["isCancelled"].metaType().id(), QMetaType::Int);
    EXPECT_EQ(map["isCancelled"].toInt(), 1);
    EXPECT_EQ(map["isResume"].metaType().id(), QMetaType::Int);
    EXPECT_EQ(map["isResume"].toInt(), 0);

    ContentModel item;
    item.contentId = "c1";
    item.isSupportContent = true;
    const QVariantMap itemMap = item.toMap();
    // contTable has 38 columns and the record leaves out contentDuration, which gives 37.
    EXPECT_EQ(itemMap.size(), 37);
    EXPECT_EQ(itemMap["position"].toInt(), 0);
    EXPECT_EQ(itemMap["isSupportContent"].toInt(), 1);
    EXPECT_FALSE(itemMap.contains("contentDuration"));
}

TEST(RowRecords, EveryRecordRoundTripsThroughItsMap) {
    EXPECT_EQ(ScheduleLocalDbModel::fromMap(sampleSchedule().toMap()), sampleSchedule());
    const ContentListModel partition{"p1", "s1", "t1"};
    EXPECT_EQ(ContentListModel::fromMap(partition.toMap()), partition);
    ContentModel item;
    item.contentId = "c1";
    item.orientation = "portrait";
    item.htmlStyle = "{\"a\":1}";
    item.isSupportContent = true;
    item.position = 7;
    EXPECT_EQ(ContentModel::fromMap(item.toMap()), item);
    // A map without the position (a row made before the column existed) reads as place 0.
    QVariantMap older = item.toMap();
    older.remove("position");
    EXPECT_EQ(ContentModel::fromMap(older).position, 0);
    // The text columns of an empty schedule must be present and not null in its map, or fromMap()
    // would throw here.
    EXPECT_EQ(ScheduleLocalDbModel::fromMap(ScheduleLocalDbModel::empty().toMap()),
              ScheduleLocalDbModel::empty());
}

struct TruthCase {
    const char* name;
    QVariant stored;
    bool expected;
};

class TruthColumn : public ::testing::TestWithParam<TruthCase> {};

TEST_P(TruthColumn, ReadsTrueExactlyWhenTheValueEqualsOne) {
    QVariantMap map = sampleSchedule().toMap();
    map["isSpecial"] = GetParam().stored;
    EXPECT_EQ(ScheduleLocalDbModel::fromMap(map).isSpecial, GetParam().expected);
}

// Two and MinusOne rule out a plain test for non-zero. TextOne rules out toInt() on its own, which
// would turn the text "1" into 1. Both integer widths have to count as one.
INSTANTIATE_TEST_SUITE_P(Cases, TruthColumn,
                         ::testing::Values(TruthCase{"IntOne", QVariant(1), true},
                                           TruthCase{"Int64One", QVariant::fromValue<qint64>(1),
                                                     true},
                                           TruthCase{"Zero", QVariant::fromValue<qint64>(0), false},
                                           TruthCase{"Two", QVariant::fromValue<qint64>(2), false},
                                           TruthCase{"MinusOne", QVariant(-1), false},
                                           TruthCase{"TextOne", QVariant(QString("1")), false},
                                           TruthCase{"Null", QVariant(), false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Here the key itself is gone, unlike the Null case above. The sample sets isCancelled, so false
// can only come from the missing key.
TEST(RowRecords, AnAbsentTruthValueReadsAsFalse) {
    QVariantMap map = sampleSchedule().toMap();
    map.remove("isCancelled");
    EXPECT_FALSE(ScheduleLocalDbModel::fromMap(map).isCancelled);
}

TEST(RowRecords, AMissingOrNullTextColumnCannotBeRead) {
    const struct {
        QVariantMap map;
        const char* column;
    } cases[] = {
        {sampleSchedule().toMap(), "scheduleName"},
        {sampleSchedule().toMap(), "parentId"},
        {ContentListModel{"p1", "s1", "t1"}.toMap(), "scheduleTimeStamp"},
        {ContentModel{}.toMap(), "orientation"},
        {ContentModel{}.toMap(), "contentId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        QVariantMap missing = c.map;
        missing.remove(c.column);
        QVariantMap null = c.map;
        null[c.column] = QVariant();
        for (const QVariantMap& map : {missing, null}) {
            try {
                // Content maps hold scheduleName as well, so contentName has to be asked for first
                // to pick the right record.
                if (c.map.contains("contentName")) {
                    ContentModel::fromMap(map);
                } else if (c.map.contains("scheduleName")) {
                    ScheduleLocalDbModel::fromMap(map);
                } else {
                    ContentListModel::fromMap(map);
                }
                // Reached only when fromMap() returned instead of throwing.
                ADD_FAILURE() << "expected an error";
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find(c.column), std::string::npos)
                    << error.what();
            }
        }
    }
    // An empty text is a value, not a missing one.
    EXPECT_NO_THROW(ContentModel::fromMap(ContentModel{}.toMap()));
}

}  // namespace
}  // namespace talvo
