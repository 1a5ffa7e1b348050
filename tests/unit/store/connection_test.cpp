/*
 * Opens, shares, damages and blocks the store's database file, and checks what the owner of a
 * connection then sees. Rows go in through LocalDataBase and are read back from the same
 * connection or, after the last owner has gone, from the file. Transactions are checked for
 * commit, rollback and nesting. Two kinds of failure are kept apart: a corrupt file is moved aside
 * and replaced by a fresh database, while a path that cannot be opened throws DatabaseError and
 * moves nothing. Damage is written while no connection is open, so the changed bytes are what the
 * next opening reads.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>
#include <stdexcept>

#include "store_fixture.h"

namespace talvo::test {
namespace {

using SharedConnection = StoreTest;

TEST_F(SharedConnection, OwnersOfOneFileShareOneConnection) {
    const LocalDataBase first = opened();
    const LocalDataBase second = opened();
    ASSERT_EQ(first.connection(), second.connection());

    // A row written by one owner inside an open transaction is already visible to the other:
    // only the same connection can see uncommitted writes.
    first.transaction([&] {
        first.insertSchedules(schedule("s1", "t1"));
        EXPECT_EQ(second.retrieveSchedules().size(), 1);
    });
}

TEST_F(SharedConnection, ADifferentFileGetsItsOwnConnection) {
    const LocalDataBase first = opened();
    // Declared before the second owner, so that owner is destroyed and lets go of its file before
    // the folder is removed.
    QTemporaryDir other;
    // Changes where databases opened from now on are placed; the first owner keeps the connection
    // it already has.
    Paths::setDataDir(other.path());
    const LocalDataBase second = opened();
    EXPECT_NE(first.connection(), second.connection());
    second.insertSchedules(schedule("s1", "t1"));
    EXPECT_TRUE(first.retrieveSchedules().isEmpty());
}

using Transaction = StoreTest;

TEST_F(Transaction, AFailureRollsBackEverythingAndRethrows) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("old", "t1"));
    db.insertContent(content("c-old", "old", "t1", "p1"));

    // The body gets as far as replacing the old rows before it throws, so a missing rollback would
    // leave "new" in place of "old". The exception must reach the caller with its own type.
    EXPECT_THROW(db.transaction([&] {
        db.deleteAllTasks();
        db.insertSchedules(schedule("new", "t1"));
        db.insertContent(content("c-new", "new", "t1", "p1"));
        throw std::runtime_error("ingestion failed half-way");
    }),
                 std::runtime_error);

    EXPECT_EQ(db.retrieveSchedules(), QList<ScheduleLocalDbModel>({schedule("old", "t1")}));
    EXPECT_EQ(db.singleContent("c-old").size(), 1);
    EXPECT_TRUE(db.singleContent("c-new").isEmpty());
}

TEST_F(Transaction, ACommittedTransactionIsOnDiskForTheNextStart) {
    {
        const LocalDataBase db = opened();
        db.insertSchedules(schedule("old", "t1"));
        db.transaction([&] {
            db.deleteAllTasks();
            db.insertSchedules(schedule("new", "t1"));
        });
    }
    // The first owner went with the block above, so this opening cannot borrow its connection and
    // reads what was committed to the file.
    EXPECT_EQ(opened().retrieveSchedules(), QList<ScheduleLocalDbModel>({schedule("new", "t1")}));
}

// A nested transaction has a rollback point of its own. Its exception is caught inside the outer
// body, so the outer part goes on and commits the "outer" row without the "inner" one.
TEST_F(Transaction, AnInnerFailureCaughtByTheBodyUndoesOnlyTheInnerPart) {
    const LocalDataBase db = opened();
    db.transaction([&] {
        db.insertSchedules(schedule("outer", "t1"));
        try {
            db.transaction([&] {
                db.insertSchedules(schedule("inner", "t1"));
                throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_EQ(db.retrieveSchedules(), QList<ScheduleLocalDbModel>({schedule("outer", "t1")}));
}

TEST_F(Transaction, ASqliteFailureInsideTheBodyRollsBackToo) {
    const LocalDataBase db = opened();
    db.insertSchedules(schedule("old", "t1"));
    EXPECT_THROW(db.transaction([&] {
        db.deleteAllTasks();
        // Fails in SQLite itself, after the delete has run; the one row counted below shows that
        // the delete was undone.
        db.connection()->run("INSERT INTO noSuchTable VALUES (1)");
    }),
                 DatabaseError);
    EXPECT_EQ(db.retrieveSchedules().size(), 1);
}

// Captures the store's diagnostics while a test runs.
class LogCapture {
  public:
    // The message handler is one for the whole process, so the former one is kept and put back by
    // the destructor. Captures must therefore end in the reverse order of their start.
    LogCapture() { _previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(_previous); }
    // Gives a copy taken under the lock. The list is shared by all captures and is not emptied
    // between them, so a check should look for text that belongs to its own test.
    static QStringList lines() {
        QMutexLocker lock(&mutex());
        return captured();
    }

  private:
    // Static because Qt takes a plain function pointer, which is also why the lines live in a
    // static list. Messages may come from any thread, hence the lock. The category goes in front
    // so a test can tell which part of the program logged the line.
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
        QMutexLocker lock(&mutex());
        captured().append(QString::fromLatin1(context.category) + ": " + message);
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }
    static QStringList& captured() {
        static QStringList lines;
        return lines;
    }
    QtMessageHandler _previous;
};

// From a file that was never a database, through overwritten pages of a real one, to a file that
// still reads but fails its integrity check.
enum class Damage { GarbageBytes, DamagedTablePage, DamagedSchemaPage, WrongFreelistCount };

struct CorruptCase {
    // Becomes part of the test's name, so it must be unique and hold nothing but letters, digits
    // and underscores.
    const char* name;
    Damage damage;
};

class CorruptFile : public StoreTest, public ::testing::WithParamInterface<CorruptCase> {
  protected:
    // Makes a sound database file with rows, then damages it; gives the damaged file's bytes.
    QByteArray damageFile() {
        const QString path = LocalDataBase::defaultFilePath();
        if (GetParam().damage == Damage::GarbageBytes) {
            // No database has been opened in this case, so the folder has to be made here.
            QDir().mkpath(databasesDir());
            QByteArray garbage;
            for (int i = 0; i < 8192; ++i) {
                // A fixed pattern gives the same bytes on each run: 7, 138, 18 and so on. It does
                // not begin with the header text of an SQLite file.
                garbage.append(static_cast<char>((i * 131 + 7) % 251));
            }
            writeAt(path, 0, garbage);
            return garbage;
        }
        qint64 pageSize = 0;
        qint64 rootPage = 0;
        {
            // The block closes the connection before the file is damaged; pages still held in the
            // log or in a cache could otherwise hide or overwrite the damage.
            const LocalDataBase db = opened();
            for (int i = 0; i < 50; ++i) {
                db.insertSchedules(schedule(QString::number(i), "t1"));
            }
            pageSize = db.connection()->scalar("PRAGMA page_size").toLongLong();
            // Asked from SQLite, so the damage hits the schedule table wherever its first page was
            // placed.
            rootPage = db.connection()
                           ->scalar("SELECT rootpage FROM sqlite_master WHERE name = 'schTable'")
                           .toLongLong();
        }
        EXPECT_FALSE(QFileInfo::exists(path + "-wal")) << "the last close checkpoints the log";
        // A hundred bytes short of a page, so that written at offset 100 it ends exactly where
        // page 1 ends.
        const QByteArray junk(static_cast<int>(pageSize) - 100, '\xA5');
        if (GetParam().damage == Damage::WrongFreelistCount) {
            // Readable, but the integrity check reports it (no SQLite error code).
            writeAt(path, 36, QByteArray("\0\0\0\5", 4));
        } else if (GetParam().damage == Damage::DamagedTablePage) {
            // SQLite numbers pages from 1: with 4096-byte pages, root page 2 begins at byte 4096.
            writeAt(path, (rootPage - 1) * pageSize, junk);
        } else {
            writeAt(path, 100, junk);  // page 1 after the file header: the schema table
        }
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // Read after the damage, for the byte-for-byte comparison with the file moved aside.
        return file.readAll();
    }

    // ReadWrite creates a missing file and does not shorten an existing one, so bytes outside the
    // written range stay. The ASSERT macros need a function returning void, and a failure leaves
    // just this helper.
    static void writeAt(const QString& path, qint64 offset, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(offset));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QStringList movedAside() const {
        return QDir(databasesDir()).entryList({"*.corrupt-*"}, QDir::Files, QDir::Name);
    }
};

TEST_P(CorruptFile, IsMovedAsideAndAFreshDatabaseIsMade) {
    const QByteArray damaged = damageFile();
    // Starts after the damage is done, so messages from building the file are not captured.
    LogCapture log;

    const LocalDataBase db = opened();

    ASSERT_TRUE(db.isOpen());
    // A new file has version 0, so this shows that the schema was set up and not merely an empty
    // file made.
    EXPECT_EQ(db.connection()->scalar("PRAGMA user_version").toInt(),
              LocalDataBase::kSchemaVersion);
    EXPECT_EQ(db.connection()->scalar("PRAGMA quick_check").toString(), "ok");
    EXPECT_TRUE(db.retrieveSchedules().isEmpty());
    db.insertSchedules(schedule("s1", "t1"));
    EXPECT_EQ(db.retrieveSchedules().size(), 1);

    // The damaged file is kept, byte for byte, beside the new one.
    const QStringList aside = movedAside();
    ASSERT_EQ(aside.size(), 1) << aside.join(", ").toStdString();
    EXPECT_TRUE(aside.first().startsWith(QFileInfo(LocalDataBase::defaultFilePath()).fileName() +
                                         ".corrupt-"));
    QFile kept(QDir(databasesDir()).filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);

    bool logged = false;
    // One line must carry the category, the word "corrupt" and the new file name, so that the log
    // tells where the old data went.
    for (const QString& line : LogCapture::lines()) {
        logged = logged || (line.startsWith("talvo.store") && line.contains("corrupt") &&
                            line.contains(aside.first()));
    }
    EXPECT_TRUE(logged) << LogCapture::lines().join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptFile,
    ::testing::Values(CorruptCase{"GarbageBytes", Damage::GarbageBytes},
                      CorruptCase{"DamagedTablePage", Damage::DamagedTablePage},
                      CorruptCase{"DamagedSchemaPage", Damage::DamagedSchemaPage},
                      CorruptCase{"WrongFreelistCount", Damage::WrongFreelistCount}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

using OpenFailure = StoreTest;

TEST_F(OpenFailure, AnUnusableFolderThrowsAndMovesNothingAside) {
    // "databases" is a plain file: no folder can be made there.
    {
        // Opening for writing creates the empty file, and the end of the block closes it.
        QFile blocker(databasesDir());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    LocalDataBase db;
    EXPECT_THROW(db.initializeDatabase(), DatabaseError);
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(QFileInfo(databasesDir()).isFile());
}

TEST_F(OpenFailure, AFolderInPlaceOfTheFileThrowsAndIsNotTakenForCorruption) {
    ASSERT_TRUE(QDir().mkpath(LocalDataBase::defaultFilePath()));
    LocalDataBase db;
    EXPECT_THROW(db.initializeDatabase(), DatabaseError);
    EXPECT_FALSE(db.isOpen());
    // Looks at folders as well as files, because what could have been moved here is a folder.
    EXPECT_TRUE(QDir(databasesDir()).entryList({"*.corrupt-*"}, QDir::AllEntries).isEmpty());
    EXPECT_TRUE(QFileInfo(LocalDataBase::defaultFilePath()).isDir());
}

TEST_F(OpenFailure, AWriteProtectedFolderOrFileThrows) {
    // Read and execute rights stay, so the folder can still be entered and listed; just adding or
    // removing entries is barred.
    const auto readOnly = QFile::ReadOwner | QFile::ExeOwner;
    const auto writable = readOnly | QFile::WriteOwner;
    ASSERT_TRUE(QDir().mkpath(databasesDir()));
    QFile probe(QDir(databasesDir()).filePath("probe"));
    ASSERT_TRUE(QFile::setPermissions(databasesDir(), readOnly));
    // Root is not held back by permission bits. If the probe file can be made, the cases below
    // could not fail as expected and the test is skipped.
    const bool bypassesPermissions = probe.open(QIODevice::WriteOnly);
    QFile::setPermissions(databasesDir(), writable);
    if (bypassesPermissions) {
        probe.remove();
        GTEST_SKIP() << "this user writes into write-protected folders (root)";
    }

    // The folder holds no file and cannot take a new one.
    ASSERT_TRUE(QFile::setPermissions(databasesDir(), readOnly));
    LocalDataBase inFolder;
    EXPECT_THROW(inFolder.initializeDatabase(), DatabaseError);
    EXPECT_FALSE(inFolder.isOpen());
    // The next case needs a database made in this folder, and the clean-up has to be able to
    // delete from it.
    QFile::setPermissions(databasesDir(), writable);

    // A database file that exists but is write-protected.
    { opened().insertSchedules(schedule("s1", "t1")); }
    // The folder is writable here, so the file's own permission is the one obstacle.
    ASSERT_TRUE(QFile::setPermissions(LocalDataBase::defaultFilePath(), QFile::ReadOwner));
    LocalDataBase onFile;
    EXPECT_THROW(onFile.initializeDatabase(), DatabaseError);
    EXPECT_FALSE(onFile.isOpen());
    EXPECT_TRUE(QDir(databasesDir()).entryList({"*.corrupt-*"}, QDir::Files).isEmpty());
}

}  // namespace
}  // namespace talvo::test
