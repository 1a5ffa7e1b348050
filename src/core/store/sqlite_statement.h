#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

struct sqlite3;
struct sqlite3_stmt;

namespace talvo {

// One prepared statement. Made by SqliteConnection::prepare; must not outlive its connection.
// A statement taken from the connection's cache is reset and its bindings cleared when this
// object goes away, so it is ready for the next use.
class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement, bool* inUse);
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement& operator=(SqliteStatement&&) = delete;
    ~SqliteStatement();

    // Binds a value to the parameter at `index` (1-based). An invalid or null QVariant binds
    // NULL; bool binds 1 or 0; integers, doubles, texts and byte arrays bind as themselves.
    // Throws DatabaseError for a value of any other type.
    void bind(int index, const QVariant& value);
    // Binds the values to the parameters 1..n in order.
    void bindAll(const QVariantList& values);

    // Runs one step. Returns true when a row is ready to read, false when the statement is done.
    // Throws DatabaseError on failure.
    bool step();
    // Steps until done (for statements that give no rows).
    void run();

    int columnCount() const;
    QString columnName(int index) const;
    // The value of a column of the current row: qint64, double, QString, QByteArray, or an
    // invalid QVariant for NULL.
    QVariant column(int index) const;
    // The current row as a map from column name to value.
    QVariantMap row() const;

    QString sql() const;

  private:
    sqlite3* _db;
    sqlite3_stmt* _statement;
    bool* _inUse;  // the cache slot's flag, or nullptr when this object owns the statement
};

}  // namespace talvo
