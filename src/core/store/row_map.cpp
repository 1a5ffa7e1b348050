/*
 * Turns stored column values into the text and truth fields of row records. The map versions look
 * a column up and pass it to the value versions, so rows read as maps and rows read column by
 * column follow the same rules. Text is strict and throws when absent; truth falls back to false.
 */
#include "core/store/row_map.h"

#include <stdexcept>

namespace talvo::row_map {

QString text(const QVariantMap& row, const char* column, const char* table) {
    const auto it = row.constFind(QLatin1String(column));
    return textOf(it == row.constEnd() ? QVariant() : *it, column, table);
}

bool truth(const QVariantMap& row, const char* column) {
    return truthOf(row.value(QLatin1String(column)));
}

QString textOf(const QVariant& value, const char* column, const char* table) {
    if (!value.isValid() || value.isNull()) {
        throw std::runtime_error(std::string(table) + " row: text column \"" + column +
                                 "\" is missing or NULL");
    }
    return value.toString();
}

bool truthOf(const QVariant& value) {
    switch (value.metaType().id()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            // Compared with exactly 1, so 2 or -1 reads as false, unlike a C++ conversion to bool.
            return value.toLongLong() == 1;
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble() == 1.0;
        default:
            // Texts ("1"), NULL and anything else do not equal the integer 1.
            return false;
    }
}

}  // namespace talvo::row_map
