#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/store/sqlite_statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace talvo {

class WalCheckpointer;

// An open SQLite database connection. Not copyable; shared through std::shared_ptr.
// Foreign-key enforcement stays off (SQLite's default).
class SqliteConnection {
  public:
    enum class Access {
        ReadWriteCreate,  // read-write, the file made when missing
        ReadWrite,        // read-write, the file must exist
        ReadOnly,         // the file must exist
    };

    // Opens the file. Throws DatabaseError when it cannot.
    static std::shared_ptr<SqliteConnection> open(const QString& path,
                                                  Access access = Access::ReadWriteCreate);

    // The process-wide registry: gives the connection registered under `key` while someone
    // still holds it, else calls `make`, registers what it returns and gives that. `key` should be
    // the file's canonical path, so that one file has one connection in the process.
    static std::shared_ptr<SqliteConnection> shared(
        const QString& key, const std::function<std::shared_ptr<SqliteConnection>()>& make);

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    const QString& path() const { return _path; }

    // Runs SQL text without parameters (one or more statements).
    void exec(const QString& sql);
    // Prepares a statement. Statements are cached by their SQL text; a text already in use
    // (a nested call) gets a fresh statement of its own.
    SqliteStatement prepare(const QString& sql);

    // Conveniences over prepare(): bind `params` in order, then run / read every row / read the
    // first column of the first row (an invalid QVariant when there is no row).
    void run(const QString& sql, const QVariantList& params = {});
    QList<QVariantMap> query(const QString& sql, const QVariantList& params = {});
    QVariant scalar(const QString& sql, const QVariantList& params = {});

    // Runs `body` in a transaction (a savepoint, so calls may nest): commits when it returns,
    // rolls back and rethrows when it throws.
    void transaction(const std::function<void()>& body);

    // Whether a transaction is open (what it wrote is not yet visible to other connections).
    bool inTransaction() const;

    // From now on the write-ahead log is copied back into the database file by a thread of its own
    // (WalCheckpointer), never inside a commit on this connection.
    void checkpointInBackground();
    // Copies what it can of the write-ahead log back into the database file without waiting for
    // readers or writers (a passive checkpoint). False when another checkpoint was under way.
    // Throws DatabaseError on failure.
    bool checkpoint();

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // Whether SQLite opened the file read-only (a write-protected file).
    bool isReadOnly() const;

  private:
    struct CachedStatement {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };

    SqliteConnection(sqlite3* db, QString path);

    static int walCommitted(void* self, sqlite3* db, const char* name, int logPages);

    sqlite3* _db;
    QString _path;
    std::unordered_map<QString, CachedStatement> _cache;  // by SQL text
    std::unique_ptr<WalCheckpointer> _checkpointer;
};

}  // namespace talvo
