/*
 * Wraps one sqlite3 handle and hands out the statements prepared on it. A connection comes from
 * open(), directly or through the registry in shared(). run(), query() and scalar() all go through
 * prepare(), which lends a compiled statement from the cache or makes a one-off. A lent statement
 * gives its cache slot back through a flag pointer, so it must be gone before the connection is.
 * Once background checkpoints are on, each commit in WAL mode reports the log's size to the
 * checkpointer, while checkpoint() does the copying itself on whatever connection it is called.
 */
#include "core/store/sqlite_connection.h"

#include <sqlite3.h>

#include <QMutex>
#include <QMutexLocker>
#include <map>

#include "core/runtime/logging.h"
#include "core/store/database_error.h"
#include "core/store/wal_checkpointer.h"

namespace talvo {
namespace {

QMutex g_registryMutex;

// Holds weak pointers, so being registered does not keep a connection open: it closes when its
// last holder lets go. Access needs g_registryMutex.
std::map<QString, std::weak_ptr<SqliteConnection>>& registry() {
    static std::map<QString, std::weak_ptr<SqliteConnection>> connections;
    return connections;
}

QString errorText(sqlite3* db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}

}  // namespace

std::shared_ptr<SqliteConnection> SqliteConnection::open(const QString& path, Access access) {
    const int init = sqlite3_initialize();
    if (init != SQLITE_OK) {
        throw DatabaseError(QStringLiteral("cannot initialise SQLite: %1")
                                .arg(QString::fromUtf8(sqlite3_errstr(init))),
                            init);
    }
    sqlite3* db = nullptr;
    const QByteArray file = path.toUtf8();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (access == Access::ReadWrite) {
        flags = SQLITE_OPEN_READWRITE;
    } else if (access == Access::ReadOnly) {
        flags = SQLITE_OPEN_READONLY;
    }
    const int rc = sqlite3_open_v2(file.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString message =
            db != nullptr ? errorText(db) : QString::fromUtf8(sqlite3_errstr(rc));
        // SQLite can hand back a handle even when opening fails, and that handle must be closed.
        // The message is read first because it lives in the handle; closing a null handle does
        // nothing.
        sqlite3_close_v2(db);
        throw DatabaseError(
            QStringLiteral("cannot open the database file %1: %2").arg(path, message), rc);
    }
    // From here on result codes can carry detail above their low byte, which is why checkpoint()
    // masks the code before comparing it.
    sqlite3_extended_result_codes(db, 1);
    // Another process (a diagnostic tool) may hold a lock for a moment.
    sqlite3_busy_timeout(db, 5000);
    return std::shared_ptr<SqliteConnection>(new SqliteConnection(db, path));
}

std::shared_ptr<SqliteConnection> SqliteConnection::shared(
    const QString& key, const std::function<std::shared_ptr<SqliteConnection>()>& make) {
    QMutexLocker lock(&g_registryMutex);
    auto& connections = registry();
    if (auto it = connections.find(key); it != connections.end()) {
        if (auto existing = it->second.lock()) {
            return existing;
        }
        connections.erase(it);
    }
    // Runs with the mutex held, so two threads cannot both open the same key. For the same reason
    // `make` must not call shared() itself: the mutex is not recursive and the call would
    // deadlock. If `make` throws, nothing is registered and the next call tries again.
    auto connection = make();
    connections[key] = connection;
    return connection;
}

SqliteConnection::SqliteConnection(sqlite3* db, QString path) : _db(db), _path(std::move(path)) {}

SqliteConnection::~SqliteConnection() {
    // A checkpoint under way ends first: it works on the same file.
    _checkpointer.reset();
    // sqlite3_close() refuses to close a handle that still has unfinalised statements, so the
    // cached ones go first.
    for (auto& [sql, cached] : _cache) {
        sqlite3_finalize(cached.statement);
    }
    if (sqlite3_close(_db) != SQLITE_OK) {
        qCWarning(lcStore) << "closing the database" << _path << "failed:" << errorText(_db);
        sqlite3_close_v2(_db);
    }
}

void SqliteConnection::exec(const QString& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error != nullptr ? QString::fromUtf8(error) : errorText(_db);
        sqlite3_free(error);
        throw DatabaseError(QStringLiteral("%1 [%2]").arg(message, sql), rc);
    }
}

SqliteStatement SqliteConnection::prepare(const QString& sql) {
    auto compile = [&]() {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v3(_db, text.constData(), static_cast<int>(text.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw DatabaseError(QStringLiteral("%1 [%2]").arg(errorText(_db), sql), rc);
        }
        return statement;
    };
    // References into an unordered_map survive the adding of other keys, so the flag address
    // handed out below stays valid while more statements are cached.
    CachedStatement& cached = _cache[sql];
    if (cached.statement == nullptr) {
        try {
            cached.statement = compile();
        } catch (...) {
            // Removes the slot just made, so that SQL which does not compile leaves no null
            // statement behind.
            _cache.erase(sql);
            throw;
        }
    }
    // The null flag pointer makes the returned object the owner: it finalises this extra statement
    // instead of returning it to the cache.
    if (cached.inUse) {
        return SqliteStatement(_db, compile(), nullptr);
    }
    cached.inUse = true;
    return SqliteStatement(_db, cached.statement, &cached.inUse);
}

void SqliteConnection::run(const QString& sql, const QVariantList& params) {
    SqliteStatement statement = prepare(sql);
    statement.bindAll(params);
    statement.run();
}

QList<QVariantMap> SqliteConnection::query(const QString& sql, const QVariantList& params) {
    SqliteStatement statement = prepare(sql);
    statement.bindAll(params);
    QList<QVariantMap> rows;
    while (statement.step()) {
        rows.append(statement.row());
    }
    return rows;
}

QVariant SqliteConnection::scalar(const QString& sql, const QVariantList& params) {
    SqliteStatement statement = prepare(sql);
    statement.bindAll(params);
    return statement.step() ? statement.column(0) : QVariant();
}

void SqliteConnection::transaction(const std::function<void()>& body) {
    // Nested calls can share one savepoint name because SQLite matches the most recent one. Only
    // releasing the outermost savepoint commits, unless a transaction was already open around it.
    exec(QStringLiteral("SAVEPOINT talvo_transaction"));
    try {
        body();
        exec(QStringLiteral("RELEASE talvo_transaction"));
    } catch (...) {
        try {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be
            // released as well. This path also covers a failed RELEASE above.
            exec(QStringLiteral("ROLLBACK TO talvo_transaction; RELEASE talvo_transaction"));
        } catch (const std::exception& rollbackError) {
            qCWarning(lcStore) << "rolling back a transaction failed:" << rollbackError.what();
        }
        throw;
    }
}

bool SqliteConnection::inTransaction() const {
    return sqlite3_get_autocommit(_db) == 0;
}

void SqliteConnection::checkpointInBackground() {
    if (!_checkpointer) {
        _checkpointer = std::make_unique<WalCheckpointer>(_path);
    }
    // Replaces SQLite's own checkpoint after a commit.
    sqlite3_wal_hook(_db, &SqliteConnection::walCommitted, this);
}

int SqliteConnection::walCommitted(void* self, sqlite3*, const char*, int logPages) {
    // Called by SQLite on the committing thread. Any result but SQLITE_OK would make the
    // committing statement report an error.
    static_cast<SqliteConnection*>(self)->_checkpointer->committed(logPages);
    return SQLITE_OK;
}

bool SqliteConnection::checkpoint() {
    int logPages = 0;
    int copiedPages = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_BUSY) {
        return false;
    }
    if (rc != SQLITE_OK) {
        throw DatabaseError(
            QStringLiteral("checkpoint of %1 failed: %2").arg(_path, errorText(_db)), rc);
    }
    return true;
}

int SqliteConnection::changes() const {
    return sqlite3_changes(_db);
}

bool SqliteConnection::isReadOnly() const {
    return sqlite3_db_readonly(_db, "main") == 1;
}

}  // namespace talvo
