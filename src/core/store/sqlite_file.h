#pragma once

#include <QString>
#include <memory>

namespace talvo {

class SqliteConnection;

// Opens (creating if needed) a database file for writing, in WAL journal mode, after checking
// that it is sound. A corrupt file is moved aside (renamed "<file>.corrupt-<yyyyMMdd-HHmmss>",
// with its -wal/-shm/-journal files) and a new one is made. A write-protected file, or any other
// failure to open, throws DatabaseError.
std::shared_ptr<SqliteConnection> openSoundDatabase(const QString& path);

}  // namespace talvo
