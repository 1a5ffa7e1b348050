/*
 * Opens a database file only after testing its contents, and replaces one that turns out to be
 * corrupt. openSoundDatabase() checks the file, moves it aside if corrupt, checks the new file
 * made in its place, then refuses a write-protected one and switches to WAL. sharedSoundDatabase()
 * puts the connection registry in front, so this work and the caller's setup run just when no live
 * connection to the file is registered.
 */
#include "core/store/sqlite_file.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "core/runtime/clock.h"
#include "core/runtime/logging.h"
#include "core/store/database_error.h"
#include "core/store/sqlite_connection.h"

namespace talvo {
namespace {

// These two codes alone lead to the file being replaced. Other failures, such as a lock or a full
// disk, say nothing about the contents and are rethrown, so the file stays where it is.
bool isCorruption(const DatabaseError& error) {
    return error.primaryCode() == SQLITE_CORRUPT || error.primaryCode() == SQLITE_NOTADB;
}

struct Opened {
    std::shared_ptr<SqliteConnection> connection;
    QString corruption;  // why the file is unusable; empty when `connection` is set
};

// Opens the file and checks that it is a sound database.
Opened openAndCheck(const QString& path) {
    try {
        auto db = SqliteConnection::open(path);
        // SQLite does not read the file's header on opening, so this first read brings out a file
        // that is not a database.
        db->scalar(QStringLiteral("PRAGMA user_version"));
        const QList<QVariantMap> problems = db->query(QStringLiteral("PRAGMA quick_check"));
        // quick_check gives a single row "ok" for a sound file, otherwise a row for each problem
        // found. Leaving this block destroys `db`, which closes the file before moveAside()
        // renames it.
        if (problems.size() != 1 || problems.first().first().toString() != QLatin1String("ok")) {
            QStringList lines;
            for (const QVariantMap& row : problems) {
                lines.append(row.first().toString());
            }
            return {nullptr,
                    QStringLiteral("integrity check: ") + lines.join(QStringLiteral("; "))};
        }
        return {db, QString()};
    } catch (const DatabaseError& error) {
        if (isCorruption(error)) {
            return {nullptr, QString::fromUtf8(error.what())};
        }
        throw;
    }
}

// Renames the file and its companion files with the same free suffix; gives the new main path.
QString moveAside(const QString& path) {
    const QString stamp = SystemClock().now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The empty entry stands for the main file, which is moved first. The companions must go too,
    // or SQLite could take an old log or journal as belonging to the new file.
    const QStringList companions = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                    QStringLiteral("-journal")};
    QString target = path + QStringLiteral(".corrupt-") + stamp;
    // The stamp counts whole seconds, so a second corrupt file within the same second gets the
    // suffix "-2", the next "-3".
    for (int n = 2; QFileInfo::exists(target) || QFileInfo::exists(target + "-wal"); ++n) {
        target = path + QStringLiteral(".corrupt-") + stamp + QStringLiteral("-%1").arg(n);
    }
    for (const QString& companion : companions) {
        if (!QFileInfo::exists(path + companion)) {
            continue;
        }
        if (!QFile::rename(path + companion, target + companion)) {
            throw DatabaseError(QStringLiteral("the database file %1 is corrupt and cannot be "
                                               "moved aside to %2")
                                    .arg(path + companion, target + companion));
        }
    }
    return target;
}

}  // namespace

std::shared_ptr<SqliteConnection> openSoundDatabase(const QString& path) {
    Opened opened = openAndCheck(path);
    if (!opened.connection) {
        const QString kept = moveAside(path);
        qCWarning(lcStore).noquote()
            << QStringLiteral("database file %1 is corrupt (%2); kept as %3, making a new one")
                   .arg(path, opened.corruption, kept);
        // The path is free now, so this creates an empty database. It is tried once; a second
        // failure throws rather than moving files aside again.
        opened = openAndCheck(path);
        if (!opened.connection) {
            throw DatabaseError(QStringLiteral("a new database file %1 cannot be made sound: %2")
                                    .arg(path, opened.corruption));
        }
    }
    SqliteConnection& db = *opened.connection;
    // Opening for read and write falls back to read-only on a write-protected file without an
    // error, so it has to be asked for.
    if (db.isReadOnly()) {
        throw DatabaseError(QStringLiteral("the database file %1 is write-protected").arg(path),
                            SQLITE_READONLY);
    }
    const QString mode = db.scalar(QStringLiteral("PRAGMA journal_mode = WAL")).toString();
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        qCWarning(lcStore) << "database" << path << "runs in journal mode" << mode
                           << "instead of WAL";
    } else {
        db.checkpointInBackground();
    }
    return opened.connection;
}

std::shared_ptr<SqliteConnection> sharedSoundDatabase(
    const QString& path, const std::function<void(SqliteConnection&)>& prepare) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        throw DatabaseError(
            QStringLiteral("cannot create the database folder %1").arg(info.absolutePath()));
    }
    // One connection per file: the key is the canonical path, so links and "../" agree.
    const QString key =
        QDir(QFileInfo(info.absolutePath()).canonicalFilePath()).filePath(info.fileName());
    // `prepare` runs inside the registry's lock, so it must not ask for a shared connection. If it
    // throws, the connection closes and is not registered.
    return SqliteConnection::shared(key, [&] {
        auto db = openSoundDatabase(key);
        prepare(*db);
        return db;
    });
}

}  // namespace talvo
