#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include "store_fixture.h"
#include "support/qt_test_app.h"

namespace talvo::test {
namespace {

// The handles that worker threads use: their own read-only connection, and the checkpoints of
// the write-ahead log.
using OtherThreads = StoreTest;

TEST_F(OtherThreads, AReadingHandleSeesWhatIsCommittedAndNothingOfAnOpenTransaction) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("s1", "t1"));
    const LocalDataBase reader = LocalDataBase::openForReading(db.connection()->path());
    ASSERT_NE(reader.connection(), db.connection());
    EXPECT_EQ(reader.retrieveSchedules(), QList<ScheduleLocalDbModel>({schedule("s1", "t1")}));

    // What the shared connection has written but not committed is not there yet, which is why
    // the schedule runner reads on the main thread inside a transaction.
    db.transaction([&] {
        db.insertSchedules(schedule("s2", "t1"));
        EXPECT_TRUE(db.connection()->inTransaction());
        EXPECT_EQ(reader.retrieveSchedules().size(), 1);
    });
    EXPECT_FALSE(db.connection()->inTransaction());
    EXPECT_EQ(reader.retrieveSchedules().size(), 2);
}

TEST_F(OtherThreads, AReadingHandleNeitherWritesNorMakesAFile) {
    const LocalDataBase db = opened();
    const LocalDataBase reader = LocalDataBase::openForReading(db.connection()->path());
    EXPECT_THROW(reader.insertSchedules(schedule("s1", "t1")), DatabaseError);
    EXPECT_TRUE(db.retrieveSchedules().isEmpty());

    const QString missing = QDir(databasesDir()).filePath(QStringLiteral("missing.db"));
    EXPECT_THROW(LocalDataBase::openForReading(missing), DatabaseError);
    EXPECT_FALSE(QFileInfo::exists(missing));
}

// SQLite would copy the log back inside the commit that brings it to 1000 pages; here that
// commit returns without it and a thread of its own copies the pages into the database file.
TEST_F(OtherThreads, TheLogIsCheckpointedOffTheCommittingThread) {
    qtApp();  // the checkpoint thread runs an event loop
    const LocalDataBase db = opened();
    // SQLite's own checkpoint after a commit is off on the connection that writes.
    EXPECT_EQ(db.connection()->scalar(QStringLiteral("PRAGMA wal_autocheckpoint")).toInt(), 0);

    const QString file = db.connection()->path();
    const qint64 sizeBefore = QFileInfo(file).size();
    const QString layout(4000, u'x');  // about one page per row
    db.transaction([&] {
        for (int i = 0; i < 1200; ++i) {
            ScheduleLocalDbModel row = schedule(QStringLiteral("s%1").arg(i), "t1");
            row.dynamicLayout = layout;
            db.insertSchedules(row);
        }
    });

    // Only a checkpoint writes into the database file itself.
    const qint64 pagesWritten = 1000LL * 4096;
    const QDeadlineTimer deadline(20000);
    while (QFileInfo(file).size() < sizeBefore + pagesWritten && !deadline.hasExpired()) {
        QThread::msleep(10);
    }
    EXPECT_GE(QFileInfo(file).size(), sizeBefore + pagesWritten)
        << "the log was not copied back into the database file";
    EXPECT_EQ(db.retrieveSchedules().size(), 1200);
}

}  // namespace
}  // namespace talvo::test
