#pragma once

#include <QString>
#include <functional>
#include <memory>

namespace talvo {

class SqliteConnection;

// Opens (creating if needed) a database file for writing, in WAL journal mode, after checking
// that it is sound; the log is checkpointed off the committing thread (WalCheckpointer). A corrupt
// file is moved aside (renamed "<file>.corrupt-<yyyyMMdd-HHmmss>", with its -wal/-shm/-journal
// files) and a new one is made. A write-protected file, or any other failure to open, throws
// DatabaseError.
std::shared_ptr<SqliteConnection> openSoundDatabase(const QString& path);

// The process's one connection to the database file at `path`, its folder made if missing: the
// connection open on it already, else a new one from openSoundDatabase() that `prepare` sets up
// (pragmas, tables) before anyone else gets it. Throws DatabaseError.
std::shared_ptr<SqliteConnection> sharedSoundDatabase(
    const QString& path, const std::function<void(SqliteConnection&)>& prepare);

}  // namespace talvo
