/*
 * Renders key paths for error messages and converts JSON numbers to qint64. Both conversion
 * failures and the templates' type errors leave through fail(), which renders the path only then.
 */
#include "core/model/record_support.h"

#include <cstdint>
#include <limits>

namespace talvo::record {

QString Path::toString() const {
    if (parent == nullptr) {
        return QString();
    }
    QString text = parent->toString();
    // A null key marks a list element: "results" with index 2 gives "results[2]".
    if (key == nullptr) {
        return text + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
    }
    return text.isEmpty() ? QString::fromUtf8(key)
                          : text + QLatin1Char('.') + QString::fromUtf8(key);
}

void fail(const Path& path, const char* problem) {
    throw RecordError(path.toString(), QString::fromLatin1(problem));
}

// Any JSON number, cut to its integer part (towards zero). Values outside the 64-bit range fail
// rather than wrap.
qint64 readWhole(const Json& value, const Path& path) {
    // Tested first because is_number_integer() also accepts unsigned values, which would then
    // wrap.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            fail(path, "number out of range");
        }
        return static_cast<qint64>(u);
    }
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    if (!value.is_number()) {
        fail(path, "expected a number");
    }
    const double d = value.get<double>();
    // The negated form also rejects NaN. The upper bound is exclusive because 2^63 does not fit in
    // qint64.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        fail(path, "number out of range");
    }
    return static_cast<qint64>(d);
}

}  // namespace talvo::record
