/*
 * Parses, serialises, prints, compares and hashes decoded JSON values. Printing, comparing and
 * hashing recurse through lists and maps, and the depth limit in parseJsonText() bounds that
 * recursion for parsed input. Equality and hash both reduce numbers through numberKey(), so a
 * change to how one treats a type has to be matched in the other, or equal values could land in
 * different hash buckets.
 */
#include "core/model/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/model/record_error.h"

namespace talvo {
namespace {

using Json = nlohmann::ordered_json;

// Both powers of two are exact as doubles, whereas the largest 64-bit integers are not and would
// round up to them. Range checks therefore use a strict "<" against these bounds.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A number reduced to one canonical representation, so that 10, 10u and 10.0 compare and hash
// alike.
struct NumberKey {
    // Says which one of the three values below is in use. The others stay zero, which lets the
    // defaulted comparison look at all members.
    enum class Kind { whole, bigUnsigned, real } kind;
    std::int64_t whole = 0;
    std::uint64_t bigUnsigned = 0;
    double real = 0.0;

    bool operator==(const NumberKey&) const = default;
};

// Picks the first kind that holds the value exactly: 10, 10u and 10.0 become whole 10, 2^63
// becomes bigUnsigned, 10.5 stays real. Integers are never turned into doubles, so neighbours
// above 2^53 remain distinct.
NumberKey numberKey(const Json& v) {
    // is_number_integer() is also true for unsigned values, hence the second test; without it a
    // value above the signed range would be read as negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        return {NumberKey::Kind::whole, v.get<std::int64_t>()};
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return {NumberKey::Kind::whole, static_cast<std::int64_t>(u)};
        }
        return {NumberKey::Kind::bigUnsigned, 0, u};
    }
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) {
        // The range is checked before the cast because casting an out-of-range double to an
        // integer is undefined. -0.0 becomes whole 0 here and so equals 0.
        if (d >= -kTwoTo63 && d < kTwoTo63) {
            return {NumberKey::Kind::whole, static_cast<std::int64_t>(d)};
        }
        // Reached by whole doubles outside the signed range; "d >= 0" keeps those below -2^63 out,
        // and they stay real, as does 1e20.
        if (d >= 0 && d < kTwoTo64) {
            return {NumberKey::Kind::bigUnsigned, 0, static_cast<std::uint64_t>(d)};
        }
    }
    return {NumberKey::Kind::real, 0, 0, d};
}

// Depends on the order of calls, so lists with the same elements in another order normally hash
// differently.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Appends to `out` recursively. Strings are neither quoted nor escaped, so the text "true" and the
// truth value print alike and the result cannot be parsed back.
void print(const Json& v, QString& out) {
    switch (v.type()) {
        case Json::value_t::boolean:
            out += v.get<bool>() ? QLatin1String("true") : QLatin1String("false");
            return;
        case Json::value_t::number_integer:
            out += QString::number(v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += QString::number(v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += realNumberText(v.get<double>());
            return;
        case Json::value_t::string:
            out += QString::fromStdString(v.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out += QLatin1Char('[');
            bool first = true;
            for (const Json& item : v) {
                out += first ? QLatin1String("") : QLatin1String(", ");
                first = false;
                print(item, out);
            }
            out += QLatin1Char(']');
            return;
        }
        case Json::value_t::object: {
            out += QLatin1Char('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                out += first ? QLatin1String("") : QLatin1String(", ");
                first = false;
                out += QString::fromStdString(key) + QLatin1String(": ");
                print(item, out);
            }
            out += QLatin1Char('}');
            return;
        }
        case Json::value_t::binary: {
            // Binary values never come from JSON text; print them as a list of byte values.
            print(Json(v.get_binary()), out);
            return;
        }
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += QLatin1String("null");
            return;
    }
}

}  // namespace

Json parseJsonText(const QByteArray& text) {
    const auto depthGuard = [](int depth, Json::parse_event_t event, Json&) {
        // The parser reports the outermost list or map at depth 0, so 128 nested levels (depths 0
        // to 127) pass and the 129th throws. Throwing here stops the parse before the deeper value
        // is built.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            throw RecordError(
                QString(), QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxJsonDepth));
        }
        return true;
    };
    // The RecordError from the guard is not a Json::exception and passes through both handlers.
    // parse_error has to come first, as the base class handler would otherwise take it and lose
    // the byte offset.
    try {
        return Json::parse(text.cbegin(), text.cend(), depthGuard);
    } catch (const Json::parse_error& e) {
        throw RecordError(QString(), QStringLiteral("malformed JSON at byte %1").arg(e.byte));
    } catch (const Json::exception&) {
        throw RecordError(QString(), QStringLiteral("malformed JSON (number out of range)"));
    }
}

QByteArray jsonText(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString printedForm(const Json& value) {
    QString out;
    print(value, out);
    return out;
}

QString realNumberText(double value) {
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Zero is named separately because it lies below 1e-6 but should print as "0.0", not with an
    // exponent.
    if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
        // Without a precision, to_chars gives the shortest digits that read back exactly. It
        // writes no terminating NUL, so the length comes from result.ptr.
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        QString text = QString::fromLatin1(buffer, result.ptr - buffer);
        if (!text.contains(QLatin1Char('.'))) {
            text += QLatin1String(".0");
        }
        return text;
    }
    // Very large or very small: mantissa and a short exponent with its sign ("1.5e-7").
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    // to_chars pads the exponent to two digits. For "1.5e-07", the part up to the sign is "1.5e-",
    // the exponent "07" loses its leading zero, and the result is "1.5e-7".
    const std::size_t e = text.find('e');
    const std::string exponent = text.substr(e + 2);
    const std::size_t digits = exponent.find_first_not_of('0');
    return QString::fromStdString(text.substr(0, e + 2) +
                                  (digits == std::string::npos ? "0" : exponent.substr(digits)));
}

bool jsonValuesEqual(const Json& a, const Json& b) {
    // Has to precede the type check, since 10 and 10.0 have different JSON types.
    if (a.is_number() && b.is_number()) {
        return numberKey(a) == numberKey(b);
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!jsonValuesEqual(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Keys are unique within a map, so equal sizes plus finding each key of `a` in `b` leaves
        // no room for extra keys in `b`. The lookup in an ordered map is linear, so the cost grows
        // with the square of the entry count.
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !jsonValuesEqual(value, *other)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

std::size_t jsonValueHash(const Json& value) {
    // The three number types share one starting seed; their own type values would give 10 and 10.0
    // different hashes.
    std::size_t seed =
        static_cast<std::size_t>(value.is_number() ? Json::value_t::number_integer : value.type());
    switch (value.type()) {
        case Json::value_t::boolean:
            return combine(seed, value.get<bool>() ? 1 : 0);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            const NumberKey key = numberKey(value);
            seed = combine(seed, static_cast<std::size_t>(key.kind));
            seed = combine(seed, std::hash<std::int64_t>{}(key.whole));
            seed = combine(seed, std::hash<std::uint64_t>{}(key.bigUnsigned));
            return combine(seed, std::hash<double>{}(key.real));
        }
        case Json::value_t::string:
            return combine(seed, std::hash<std::string>{}(value.get_ref<const std::string&>()));
        case Json::value_t::array:
            for (const Json& item : value) {
                seed = combine(seed, jsonValueHash(item));
            }
            return seed;
        case Json::value_t::object: {
            // Order-free sum, as equality ignores the order of entries.
            std::size_t sum = 0;
            for (const auto& [key, item] : value.items()) {
                // Key and value are mixed before summing, which ties each value to its key.
                // Unsigned addition wraps and gives the same sum in any order.
                sum += combine(std::hash<std::string>{}(key), jsonValueHash(item));
            }
            return combine(seed, sum);
        }
        case Json::value_t::binary:
            for (const std::uint8_t byte : value.get_binary()) {
                seed = combine(seed, byte);
            }
            return seed;
        case Json::value_t::null:
        case Json::value_t::discarded:
            return seed;
    }
    return seed;
}

}  // namespace talvo
