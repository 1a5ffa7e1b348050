/*
 * Binds values to a compiled statement, steps it and turns its columns into Qt values. A caller
 * binds first, then calls step() until it gives false, reading the current row with column() or
 * row() in between. The object either borrows its statement from the connection's cache or owns
 * it, and the flag pointer decides what its destructor does. SQLite errors go through fail(),
 * which adds the SQL text to the message.
 */
#include "core/store/sqlite_statement.h"

#include <sqlite3.h>

#include <QByteArray>
#include <limits>
#include <utility>

#include "core/store/database_error.h"

namespace talvo {
namespace {

// The text comes from the connection's latest error, so this must be called before another call on
// the same handle replaces it.
[[noreturn]] void fail(sqlite3* db, int rc, const QString& what, sqlite3_stmt* statement) {
    const char* sql = statement != nullptr ? sqlite3_sql(statement) : nullptr;
    QString message = what + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db));
    if (sql != nullptr) {
        message += QStringLiteral(" [") + QString::fromUtf8(sql) + QStringLiteral("]");
    }
    throw DatabaseError(message, rc);
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, sqlite3_stmt* statement, bool* inUse)
    : _db(db), _statement(statement), _inUse(inUse) {}

// Empties the source, so that its destructor neither finalises the statement nor frees the cache
// slot while the new object is still using it.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : _db(std::exchange(other._db, nullptr)),
      _statement(std::exchange(other._statement, nullptr)),
      _inUse(std::exchange(other._inUse, nullptr)) {}

SqliteStatement::~SqliteStatement() {
    if (_statement == nullptr) {
        return;
    }
    if (_inUse != nullptr) {
        // Resetting ends a read left half way, as after scalar(), and releases its locks. It does
        // not clear bindings, so that is a separate step; without it the cache would hold on to
        // old texts and blobs. The flag is lowered last, when the statement is ready for reuse.
        sqlite3_reset(_statement);
        sqlite3_clear_bindings(_statement);
        *_inUse = false;
    } else {
        sqlite3_finalize(_statement);
    }
}

// Must come before the first step() or after a reset: SQLite refuses to bind on a statement that
// is running.
void SqliteStatement::bind(int index, const QVariant& value) {
    int rc = SQLITE_OK;
    if (!value.isValid() || value.isNull()) {
        rc = sqlite3_bind_null(_statement, index);
    } else {
        switch (value.metaType().id()) {
            case QMetaType::Bool:
                rc = sqlite3_bind_int(_statement, index, value.toBool() ? 1 : 0);
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::SChar:
            case QMetaType::UChar:
                rc = sqlite3_bind_int64(_statement, index, value.toLongLong());
                break;
            case QMetaType::ULong:
            case QMetaType::ULongLong: {
                const qulonglong number = value.toULongLong();
                // SQLite integers are signed 64-bit. 9223372036854775807 still fits; one more
                // would turn negative in the cast, so it throws instead.
                if (number > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
                    throw DatabaseError(
                        QStringLiteral("integer too large to store: %1").arg(number));
                }
                rc = sqlite3_bind_int64(_statement, index, static_cast<qint64>(number));
                break;
            }
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(_statement, index, value.toDouble());
                break;
            case QMetaType::QString: {
                const QByteArray utf8 = value.toString().toUtf8();
                // A null QByteArray must still bind the empty text, never NULL.
                const char* data = utf8.isNull() ? "" : utf8.constData();
                // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because
                // `utf8` is gone before the statement runs.
                rc = sqlite3_bind_text(_statement, index, data, static_cast<int>(utf8.size()),
                                       SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                // A null pointer would bind NULL, so an empty byte array passes "" with length 0
                // and is stored as an empty blob.
                rc = sqlite3_bind_blob(_statement, index, bytes.isNull() ? "" : bytes.constData(),
                                       static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            default:
                throw DatabaseError(QStringLiteral("cannot store a value of type %1 (parameter %2)")
                                        .arg(QString::fromLatin1(value.typeName()))
                                        .arg(index));
        }
    }
    if (rc != SQLITE_OK) {
        fail(_db, rc, QStringLiteral("cannot bind parameter %1").arg(index), _statement);
    }
}

void SqliteStatement::bindAll(const QVariantList& values) {
    // SQLite leaves unbound parameters as NULL, so a list that is too short would otherwise pass
    // unnoticed. The count is the highest parameter number: "?1" used twice still takes one value.
    if (values.size() != sqlite3_bind_parameter_count(_statement)) {
        throw DatabaseError(QStringLiteral("statement takes %1 parameters, %2 given [%3]")
                                .arg(sqlite3_bind_parameter_count(_statement))
                                .arg(values.size())
                                .arg(sql()));
    }
    // The list counts from 0 and SQLite's parameters from 1.
    for (int i = 0; i < values.size(); ++i) {
        bind(i + 1, values.at(i));
    }
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(_statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Does not return, so the function needs no value here.
    fail(_db, rc, QStringLiteral("statement failed"), _statement);
}

void SqliteStatement::run() {
    // Any rows the statement gives are stepped over and dropped.
    while (step()) {
    }
}

int SqliteStatement::columnCount() const {
    return sqlite3_column_count(_statement);
}

QString SqliteStatement::columnName(int index) const {
    return QString::fromUtf8(sqlite3_column_name(_statement, index));
}

QVariant SqliteStatement::column(int index) const {
    switch (sqlite3_column_type(_statement, index)) {
        case SQLITE_INTEGER:
            return QVariant::fromValue<qint64>(sqlite3_column_int64(_statement, index));
        case SQLITE_FLOAT:
            return sqlite3_column_double(_statement, index);
        case SQLITE_TEXT: {
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(_statement, index));
            // Asked after the text call, so that it is the length of the UTF-8 form. Passing the
            // length keeps characters after an embedded NUL.
            const int size = sqlite3_column_bytes(_statement, index);
            // Empty text gives an empty but non-null QString, which stays distinct from the
            // invalid QVariant of a NULL column.
            return size == 0 ? QString(QLatin1String("")) : QString::fromUtf8(text, size);
        }
        case SQLITE_BLOB: {
            const void* data = sqlite3_column_blob(_statement, index);
            const int size = sqlite3_column_bytes(_statement, index);
            return QByteArray(static_cast<const char*>(data), size);
        }
        default:
            return {};
    }
}

QVariantMap SqliteStatement::row() const {
    QVariantMap map;
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
        // The map is ordered by name, not by position, and of two columns with the same name the
        // later one wins. Give such columns aliases in the SQL.
        map.insert(columnName(i), column(i));
    }
    return map;
}

QString SqliteStatement::sql() const {
    const char* text = sqlite3_sql(_statement);
    return text != nullptr ? QString::fromUtf8(text) : QString();
}

}  // namespace talvo
