#pragma once

// The shared machinery of the server records. A record kind lists its fields once, as a table of
// (type, name, JSON key, absent rule), and TALVO_RECORD turns that table into the record's
// value type, accessors and field visitor; the templates below do the reading, writing, printing,
// hashing and comparing for every kind alike.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <concepts>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/model/json_text.h"
#include "core/model/record_error.h"

namespace talvo::record {

using Json = nlohmann::ordered_json;

// What a field holds when its key is absent or its value is null.
enum class Absent {
    none,      // empty: std::nullopt, or JSON null for an "any value" field
    fallback,  // the type's zero value: "", 0, 0.0, []
    required,  // reading fails
    secret,    // like none; the text form shows that a value is there but not the value
};
template <Absent A>
inline constexpr std::integral_constant<Absent, A> absent{};

// The key path of the value being read. Lives on the stack; rendered only when reading fails.
struct Path {
    const Path* parent = nullptr;
    const char* key = nullptr;  // null for a list element
    qsizetype index = -1;

    QString toString() const;
};
[[noreturn]] void fail(const Path& path, const char* problem);
qint64 readWhole(const Json& value, const Path& path);

template <class T>
concept Record = requires(const T& r) {
    typename T::Fields;
    { T::kKind } -> std::convertible_to<const char*>;
    { r.fields() } -> std::same_as<const typename T::Fields&>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<QList<T>> : std::true_type {
    using Element = T;
};

inline std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <Record R>
R read(const Json& json, const Path& path);

// One present, non-null value of type T (never std::optional).
template <class T>
T readValue(const Json& value, const Path& path) {
    if constexpr (std::is_same_v<T, QString>) {
        if (!value.is_string()) {
            fail(path, "expected a string");
        }
        return QString::fromStdString(value.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, qint64>) {
        return readWhole(value, path);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) {
            fail(path, "expected a number");
        }
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            fail(path, "expected true or false");
        }
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (IsList<T>::value) {
        if (!value.is_array()) {
            fail(path, "expected a list");
        }
        T list;
        list.reserve(static_cast<qsizetype>(value.size()));
        for (const Json& element : value) {
            const Path here{&path, nullptr, list.size()};
            list.append(readValue<typename IsList<T>::Element>(element, here));
        }
        return list;
    } else {
        static_assert(Record<T>, "unsupported field type");
        return read<T>(value, path);
    }
}

template <Record R>
R read(const Json& json, const Path& path) {
    using Fields = typename R::Fields;
    if (!json.is_object()) {
        fail(path, "expected an object");
    }
    Fields fields;
    R::visitFields([&]<class T, Absent A>(T Fields::*member, const char* key, const char*,
                                          std::integral_constant<Absent, A>) {
        constexpr bool emptyable = IsOptional<T>::value || std::is_same_v<T, Json>;
        static_assert(emptyable == (A == Absent::none || A == Absent::secret),
                      "none and secret fields are optional, the others are not");
        const Path here{&path, key};
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) {
            if constexpr (A == Absent::required) {
                fail(here, "required");
            }
            return;  // keeps its empty or zero value
        }
        if constexpr (IsOptional<T>::value) {
            fields.*member = readValue<typename IsOptional<T>::Inner>(*it, here);
        } else {
            fields.*member = readValue<T>(*it, here);
        }
    });
    return R(std::move(fields));
}

template <class T>
Json writeValue(const T& value) {
    if constexpr (IsOptional<T>::value) {
        return value ? writeValue(*value) : Json();
    } else if constexpr (std::is_same_v<T, QString>) {
        return value.toStdString();
    } else if constexpr (IsList<T>::value) {
        Json list = Json::array();
        for (const auto& element : value) {
            list.push_back(writeValue(element));
        }
        return list;
    } else if constexpr (Record<T>) {
        return value.toJson();
    } else {
        return Json(value);  // whole numbers as integers, reals as doubles, truth values, any
    }
}

template <class T>
QString textOf(const T& value) {
    if constexpr (IsOptional<T>::value) {
        return value ? textOf(*value) : QStringLiteral("null");
    } else if constexpr (std::is_same_v<T, QString>) {
        return value;
    } else if constexpr (std::is_same_v<T, qint64>) {
        return QString::number(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return realNumberText(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    } else if constexpr (std::is_same_v<T, Json>) {
        return printedForm(value);
    } else if constexpr (IsList<T>::value) {
        QStringList items;
        for (const auto& element : value) {
            items << textOf(element);
        }
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    } else {
        return value.toString();
    }
}

template <class T>
std::size_t hashOf(const T& value) {
    if constexpr (IsOptional<T>::value) {
        return value ? combine(1, hashOf(*value)) : 0;
    } else if constexpr (std::is_same_v<T, QString>) {
        return qHash(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::hash<double>{}(value == 0 ? 0.0 : value);  // -0.0 == 0.0
    } else if constexpr (std::is_same_v<T, Json>) {
        return jsonValueHash(value);
    } else if constexpr (IsList<T>::value) {
        std::size_t seed = static_cast<std::size_t>(value.size());
        for (const auto& element : value) {
            seed = combine(seed, hashOf(element));
        }
        return seed;
    } else if constexpr (Record<T>) {
        return value.hash();
    } else {
        return std::hash<T>{}(value);
    }
}

template <class T>
bool sameValue(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, Json>) {
        return jsonValuesEqual(a, b);
    } else {
        return a == b;
    }
}

template <Record R>
Json write(const R& record) {
    Json object = Json::object();
    R::visitFields([&](auto member, const char* key, const char*, auto) {
        object[key] = writeValue(record.fields().*member);
    });
    return object;
}

template <Record R>
QString text(const R& record) {
    QStringList parts;
    using Fields = typename R::Fields;
    R::visitFields([&]<class T, Absent A>(T Fields::*member, const char*, const char* name,
                                          std::integral_constant<Absent, A>) {
        const T& value = record.fields().*member;
        QString shown = textOf(value);
        if constexpr (A == Absent::secret) {
            if (value) {
                shown = QStringLiteral("<redacted>");
            }
        }
        parts << QLatin1String(name) + QLatin1String(": ") + shown;
    });
    return QLatin1String(R::kKind) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) +
           QLatin1Char(')');
}

template <Record R>
std::size_t hash(const R& record) {
    std::size_t seed = std::hash<std::string_view>{}(R::kKind);
    R::visitFields([&](auto member, const char*, const char*, auto) {
        seed = combine(seed, hashOf(record.fields().*member));
    });
    return seed;
}

template <Record R>
bool equal(const R& a, const R& b) {
    bool same = true;
    R::visitFields([&](auto member, const char*, const char*, auto) {
        same = same && sameValue(a.fields().*member, b.fields().*member);
    });
    return same;
}

}  // namespace talvo::record

namespace talvo {

// A list of records as JSON text (an array of their toJson forms).
template <record::Record R>
QByteArray listToJsonText(const QList<R>& list) {
    return jsonText(record::writeValue(list));
}

// A list of records in the text form: "[a, b]" with each record's toString.
template <record::Record R>
QString listToString(const QList<R>& list) {
    return record::textOf(list);
}

// Reads a JSON array of record objects; fails as a whole with RecordError ("[3].start_time: ...").
template <record::Record R>
QList<R> listFromJsonText(const QByteArray& text) {
    return record::readValue<QList<R>>(parseJsonText(text), record::Path{});
}

}  // namespace talvo

namespace std {
template <talvo::record::Record R>
struct hash<R> {
    std::size_t operator()(const R& record) const noexcept { return record.hash(); }
};
}  // namespace std

// ---- Declaring a record kind ----------------------------------------------------------------
// In the header, list the fields as a macro TALVO_RECORD_FIELDS(X) whose lines read
//   X(std::optional<QString>, startTime, "start_time", none)
//   X(qint64, fileSize, "file_size", required)
// then write `class VolumePlayRange { TALVO_RECORD(VolumePlayRange, TALVO_RECORD_FIELDS) };`
// and #undef the list; once in a source file, TALVO_RECORD_DEFINE(VolumePlayRange).
// Field types: QString, qint64, double, bool, nlohmann::ordered_json (any value), a record kind,
// QList of those, each wrapped in std::optional where the absent rule is none or secret.

#define TALVO_RECORD_MEMBER(Type, name, key, rule) Type name{};
#define TALVO_RECORD_ACCESSOR(Type, name, key, rule) \
    const Type& name() const {                       \
        return fields_.name;                         \
    }
#define TALVO_RECORD_VISIT(Type, name, key, rule) \
    visit(&Fields::name, key, #name, ::talvo::record::absent<::talvo::record::Absent::rule>);

#define TALVO_RECORD_BODY(Self, kindName, FIELDS)                                             \
  public:                                                                                     \
    /* The field values; build a record from them with designated initialisers. */            \
    struct Fields {                                                                           \
        FIELDS(TALVO_RECORD_MEMBER)                                                           \
    };                                                                                        \
    static constexpr const char* kKind = kindName;                                            \
    Self() = default;                                                                         \
    explicit Self(Fields values) : fields_(std::move(values)) {}                              \
    /* Reads a decoded JSON object; throws RecordError naming the key path that failed. */    \
    static Self fromJson(const nlohmann::ordered_json& object);                               \
    /* Decodes JSON text, then fromJson; malformed text throws RecordError too. */            \
    static Self fromJsonText(const QByteArray& text);                                         \
    /* Every key of the table in table order; none as null, nested records as objects. */     \
    nlohmann::ordered_json toJson() const;                                                    \
    QByteArray toJsonText() const;                                                            \
    /* "Kind(field: value, ...)"; none prints as null, lists as [a, b]. */                    \
    QString toString() const;                                                                 \
    std::size_t hash() const;                                                                 \
    bool operator==(const Self& other) const;                                                 \
    const Fields& fields() const {                                                            \
        return fields_;                                                                       \
    }                                                                                         \
    FIELDS(TALVO_RECORD_ACCESSOR)                                                             \
    /* Calls visit(memberPointer, jsonKey, fieldName, absentRule) for each field in order. */ \
    template <class Visitor>                                                                  \
    static void visitFields(Visitor&& visit) {                                                \
        FIELDS(TALVO_RECORD_VISIT)                                                            \
    }                                                                                         \
                                                                                              \
  private:                                                                                    \
    Fields fields_;

#define TALVO_RECORD(Self, FIELDS) TALVO_RECORD_BODY(Self, #Self, FIELDS)

#define TALVO_RECORD_DEFINE_WITH(PREFIX, Self)                         \
    PREFIX Self Self::fromJson(const nlohmann::ordered_json& object) { \
        return ::talvo::record::read<Self>(object, {});                \
    }                                                                  \
    PREFIX Self Self::fromJsonText(const QByteArray& text) {           \
        return fromJson(::talvo::parseJsonText(text));                 \
    }                                                                  \
    PREFIX nlohmann::ordered_json Self::toJson() const {               \
        return ::talvo::record::write(*this);                          \
    }                                                                  \
    PREFIX QByteArray Self::toJsonText() const {                       \
        return ::talvo::jsonText(toJson());                            \
    }                                                                  \
    PREFIX QString Self::toString() const {                            \
        return ::talvo::record::text(*this);                           \
    }                                                                  \
    PREFIX std::size_t Self::hash() const {                            \
        return ::talvo::record::hash(*this);                           \
    }                                                                  \
    PREFIX bool Self::operator==(const Self& other) const {            \
        return ::talvo::record::equal(*this, other);                   \
    }

#define TALVO_RECORD_DEFINE(Self) TALVO_RECORD_DEFINE_WITH(, Self)
