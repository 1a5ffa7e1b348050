/*
 * Gives each store test its own data folder and the helpers to open a database there and fill it.
 * SetUp() points the process-wide Paths at the folder, and opened() relies on that, so a derived
 * fixture with its own SetUp() has to call this one first.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include "core/startup/paths.h"
#include "core/store/content_list_model.h"
#include "core/store/content_model.h"
#include "core/store/local_data_base.h"
#include "core/store/schedule_local_db_model.h"
#include "core/store/sqlite_connection.h"

namespace talvo::test {

// A fresh data folder per test, so every test gets its own database file.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(dir.isValid());
        Paths::setDataDir(dir.path());
    }

    QString databasesDir() const { return QDir(dir.path()).filePath(QStringLiteral("databases")); }

    // A database opened on the test's data folder.
    static LocalDataBase opened() {
        LocalDataBase db;
        db.initializeDatabase();
        return db;
    }

    // The table name becomes part of the SQL text, since names cannot be bound as parameters.
    static qint64 count(const LocalDataBase& db, const QString& table) {
        return db.connection()
            ->scalar(QStringLiteral("SELECT count(*) FROM ") + table)
            .toLongLong();
    }

    // Equal arguments give equal rows, so tests insert the result of one call and compare with
    // that of another.
    static ScheduleLocalDbModel schedule(const QString& id, const QString& timeStamp,
                                         const QString& name = QStringLiteral("name")) {
        ScheduleLocalDbModel row;
        row.scheduleId = id;
        row.scheduleTimeStamp = timeStamp;
        row.scheduleName = name;
        row.startDateUTC = QStringLiteral("2024-05-01T08:00:00.000Z");
        row.endDateUTC = QStringLiteral("2024-05-01T09:00:00.000Z");
        row.timeDifferenceInSec = QStringLiteral("3656");
        row.dynamicLayout = QStringLiteral("[{\"id\":\"p1\"}]");
        return row;
    }

    // The position is left at its default, which the upgrade test relies on when it compares old
    // rows.
    static ContentModel content(const QString& contentId, const QString& scheduleId,
                                const QString& timeStamp, const QString& partitionId) {
        ContentModel row;
        row.contentId = contentId;
        row.scheduleId = scheduleId;
        row.scheduleTimeStamp = timeStamp;
        row.partitionId = partitionId;
        row.contentName = contentId + QStringLiteral(" name");
        row.fileName = contentId + QStringLiteral(".png");
        row.fileFormat = QStringLiteral("IMAGE");
        row.duration = QStringLiteral("10");
        return row;
    }

    QTemporaryDir dir;  // declared first: outlives every database the test opens
};

}  // namespace talvo::test
