#pragma once

#include <QString>
#include <stdexcept>

namespace talvo {

// A failure of the local database. code() is the SQLite result code (extended), or 0 when the
// failure did not come from SQLite (a bad build number, a folder that cannot be made, ...).
class DatabaseError : public std::runtime_error {
  public:
    explicit DatabaseError(const QString& message, int code = 0)
        : std::runtime_error(message.toStdString()), _code(code) {}

    int code() const { return _code; }
    // The primary result code (SQLITE_CORRUPT, SQLITE_NOTADB, ...), without the extended bits.
    int primaryCode() const { return _code & 0xff; }

  private:
    int _code;
};

}  // namespace talvo
