#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// Conversions shared by the row records: a row is a map from column name to value.
namespace talvo::row_map {

// The text of a text column. Throws std::runtime_error naming the table and the column when the
// column is missing or NULL.
QString text(const QVariantMap& row, const char* column, const char* table);

// A truth column: true exactly when the value equals 1; an absent value reads as false.
bool truth(const QVariantMap& row, const char* column);

// The same for a column's value read on its own (an invalid QVariant for NULL).
QString textOf(const QVariant& value, const char* column, const char* table);
bool truthOf(const QVariant& value);

// How a truth value is stored: the integer 1 or 0.
inline QVariant truthValue(bool value) {
    return value ? 1 : 0;
}

}  // namespace talvo::row_map
