// The writes of remote commands are synced to the disk off the user-interface thread, one sync for
// all commands committed before it began, and a command committed while a sync ran gets a sync of
// its own; a process killed mid-burst loses no command that ran, a power cut none that a finished
// sync covered.

#include "core/remote/command_writes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/qt_test_app.h"
#include "unit/store/store_fixture.h"

namespace talvo::test {
namespace {

constexpr int kRows = 200;

QString scheduleId(int i) {
    return QStringLiteral("s-%1").arg(i);
}

// The database of the data folder with kRows schedules, none cancelled.
LocalDataBase seeded() {
    LocalDataBase db;
    db.initializeDatabase();
    db.transaction([&] {
        for (int i = 0; i < kRows; ++i) {
            ScheduleLocalDbModel row;
            row.scheduleId = scheduleId(i);
            row.scheduleTimeStamp = QStringLiteral("t");
            db.insertSchedules(row);
        }
    });
    return db;
}

// Whether the first `n` schedules are cancelled in the database file at `path`, read by a
// connection of its own (as the next start would read it).
::testing::AssertionResult firstCancelled(const QString& path, quint64 n) {
    const auto reader = SqliteConnection::open(path);
    if (reader->scalar(QStringLiteral("PRAGMA integrity_check")).toString() !=
        QLatin1String("ok")) {
        return ::testing::AssertionFailure() << "the database is not sound";
    }
    for (quint64 i = 0; i < n; ++i) {
        const QVariant cancelled =
            reader->scalar(QStringLiteral("SELECT isCancelled FROM schTable WHERE scheduleId = ?"),
                           {scheduleId(static_cast<int>(i))});
        if (cancelled.toInt() != 1) {
            return ::testing::AssertionFailure()
                   << "command " << i + 1 << " of " << n << " is not in the database";
        }
    }
    return ::testing::AssertionSuccess();
}

class CommandWritesTest : public StoreTest {
  protected:
    void SetUp() override {
        qtApp();
        StoreTest::SetUp();
    }
};

TEST_F(CommandWritesTest, ABurstIsSyncedOffThisThreadWithOneSyncForTheCommandsThatCameTogether) {
    const LocalDataBase db = seeded();
    const int settingBefore = db.connection()->scalar(QStringLiteral("PRAGMA synchronous")).toInt();
    std::mutex mutex;
    std::vector<QString> synced;
    bool syncedOnThisThread = false;
    const auto mainThread = std::this_thread::get_id();
    CommandWrites writes([&](const QString& path) {
        std::lock_guard lock(mutex);
        synced.push_back(path);
        syncedOnThisThread = syncedOnThisThread || std::this_thread::get_id() == mainThread;
        return CommandWrites::syncFile(path);
    });
    const auto logSyncs = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(synced.begin(), synced.end(),
                             [](const QString& path) { return path.endsWith("-wal"); });
    };

    // 50 commands handled in one turn of the event loop, as a burst can be.
    for (int i = 0; i < 50; ++i) {
        writes.run(db.connection(), [&] { db.cancelSchedule(scheduleId(i)); });
    }
    EXPECT_EQ(db.connection()->scalar(QStringLiteral("PRAGMA synchronous")).toInt(), settingBefore);
    ASSERT_TRUE(waitFor([&] { return logSyncs() == 2; }));
    waitFor([] { return false; }, 300);  // room for a sync too many

    // The first command's sync, then one for the 49 committed while it ran (and the folder once).
    EXPECT_EQ(logSyncs(), 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(synced.size(), 3u);
    EXPECT_FALSE(syncedOnThisThread);
    EXPECT_TRUE(firstCancelled(db.connection()->path(), 50));
}

TEST_F(CommandWritesTest, ACommandCommittedWhileASyncRunsIsSyncedAfterIt) {
    const LocalDataBase db = seeded();
    const QString file = db.connection()->path();
    const QString name = QFileInfo(file).fileName();
    // The disk after a power cut holds what the last completed sync of the log found when it
    // began: the stand-in sync copies the log then, and only on returning puts the copy on the
    // "disk", of which it keeps a snapshot (cut-N: the disk of a power cut right after sync N).
    // The database file itself is copied now; no checkpoint runs in this test (the log stays far
    // below its checkpoint size), so everything later is in the log.
    QTemporaryDir disk;
    const QString diskFile = disk.filePath(name);
    ASSERT_TRUE(QFile::copy(file, diskFile));
    QSemaphore commandCommitted;
    std::atomic<int> logSyncs{0};
    std::atomic<int> snapshots{0};
    std::atomic<bool> firstSyncWaiting{false};
    CommandWrites writes([&](const QString& path) {
        if (!path.endsWith(QLatin1String("-wal"))) {
            return true;  // the folder
        }
        const QString staged = disk.filePath(QStringLiteral("staged-wal"));
        QFile::remove(staged);
        const bool copied = QFile::copy(path, staged);
        const int sync = ++logSyncs;
        if (sync == 1) {
            // A command commits while this sync runs: this sync does not cover it.
            firstSyncWaiting = true;
            commandCommitted.acquire();
        }
        QFile::remove(diskFile + QStringLiteral("-wal"));
        const bool ok = copied && QFile::rename(staged, diskFile + QStringLiteral("-wal"));
        const QString cut = disk.filePath(QStringLiteral("cut-%1").arg(sync));
        QDir().mkpath(cut);
        QFile::copy(diskFile, cut + "/" + name);
        QFile::copy(diskFile + QStringLiteral("-wal"), cut + "/" + name + QStringLiteral("-wal"));
        ++snapshots;
        return ok;
    });

    writes.run(db.connection(), [&] { db.cancelSchedule(scheduleId(0)); });
    ASSERT_TRUE(waitFor([&] { return firstSyncWaiting.load(); }));
    writes.run(db.connection(), [&] { db.cancelSchedule(scheduleId(1)); });
    commandCommitted.release();
    ASSERT_TRUE(waitFor([&] { return snapshots.load() == 2; }))
        << "the command committed during the first sync got no sync of its own";
    EXPECT_TRUE(firstCancelled(disk.filePath("cut-1/" + name), 1));
    EXPECT_FALSE(firstCancelled(disk.filePath("cut-1/" + name), 2))
        << "the first sync began before the second command";
    EXPECT_TRUE(firstCancelled(disk.filePath("cut-2/" + name), 2));
    waitFor([] { return false; }, 300);  // room for a sync too many
    EXPECT_EQ(logSyncs.load(), 2);
}

// The part of the next test that runs in a process of its own: a burst of commands, one per turn
// every millisecond, each command that has run appended to `ran`; the process kills itself once 50
// commands have run, with their syncs still under way.
[[noreturn]] void burstUntilKilled(const QString& ran) {
    const LocalDataBase db = seeded();
    QFile out(ran);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        std::_Exit(3);
    }
    CommandWrites writes;
    int next = 0;
    QTimer command;
    command.setTimerType(Qt::PreciseTimer);
    command.setInterval(1);
    QObject::connect(&command, &QTimer::timeout, [&] {
        if (next < kRows) {
            const int i = next++;
            writes.run(db.connection(), [&] { db.cancelSchedule(scheduleId(i)); });
            out.write(QByteArray::number(i + 1) + '\n');
            if (i + 1 >= 50) {
                std::raise(SIGKILL);
            }
        }
    });
    command.start();
    waitFor([] { return false; }, 60000);
    std::_Exit(2);  // never killed
}

TEST(CommandWritesCrash, AProcessKilledMidBurstLosesNoCommandThatRan) {
    qtApp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The killed process runs this test again from its start: it finds the folder here.
    const char* variable = "TALVO_TEST_KILLED_BURST_DIR";
    std::unique_ptr<QTemporaryDir> ownDir;
    QString folder = qEnvironmentVariable(variable);
    if (folder.isEmpty()) {
        ownDir = std::make_unique<QTemporaryDir>();
        folder = ownDir->path();
        qputenv(variable, folder.toUtf8());
    }
    Paths::setDataDir(folder);
    const QString ranFile = folder + QStringLiteral("/ran.txt");
    EXPECT_EXIT(burstUntilKilled(ranFile), ::testing::KilledBySignal(SIGKILL), "");
    qunsetenv(variable);

    QFile in(ranFile);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = in.readAll().trimmed().split('\n');
    const quint64 ran = lines.last().toULongLong();
    ASSERT_EQ(ran, 50u);
    EXPECT_TRUE(firstCancelled(LocalDataBase::defaultFilePath(), ran));
}

}  // namespace
}  // namespace talvo::test
