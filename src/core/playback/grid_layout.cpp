/*
 * Turns a schedule's layout text into checked grid entries, and those entries into rectangles.
 * parse() has the text decoded as JSON or, failing that, by LooseReader, a recursive reader that
 * moves one position through the text. It then checks the entries one by one, so a bad one costs
 * only itself. Decoding errors travel as exceptions up to parse(), which logs them, while a direct
 * caller of readLooseForm() receives them. The rectangle arithmetic repeats none of the checks and
 * relies on entries like those parse() lets through.
 */
#include "core/playback/grid_layout.h"

#include <QSet>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/model/json_text.h"
#include "core/model/record_error.h"
#include "core/runtime/logging.h"

namespace talvo {

namespace {

using Json = nlohmann::ordered_json;

// A recursive reader of the loose printed form. Scalars run up to the next separator of the
// container they stand in; inside a map a comma only ends a value when a "key:" follows, so
// texts with commas survive.
class LooseReader {
  public:
    // The reader keeps a reference to the text, so the text must outlive it.
    LooseReader(const QString& text, bool typed) : m_text(text), m_typed(typed) {}

    Json readDocument() {
        Json value = readValue(Context::top, 0);
        skipSpace();
        // A scalar at the top runs to the end of the text, so this catches what follows a closed
        // list or map, as in "[a] b".
        if (m_pos != m_text.size()) {
            throw std::runtime_error("unexpected text after the value");
        }
        return value;
    }

  private:
    enum class Context { top, list, map };
    // Bounds the recursion, so that deeply nested text ends in an exception and not in an
    // exhausted stack. The outermost value has depth 0; a value at depth 65 is refused.
    static constexpr int kMaxDepth = 64;

    void skipSpace() {
        while (m_pos < m_text.size() && m_text.at(m_pos).isSpace()) {
            ++m_pos;
        }
    }
    bool atChar(QChar c) const { return m_pos < m_text.size() && m_text.at(m_pos) == c; }

    Json readValue(Context context, int depth) {
        if (depth > kMaxDepth) {
            throw std::runtime_error("nested too deeply");
        }
        skipSpace();
        if (atChar(u'[')) {
            return readList(depth);
        }
        if (atChar(u'{')) {
            return readMap(depth);
        }
        return scalar(readScalarText(context));
    }

    // Expects the position on the opening bracket and leaves it just past the closing one. A comma
    // calls for another value, so "[a,]" gives "a" and an empty text.
    Json readList(int depth) {
        ++m_pos;  // '['
        Json list = Json::array();
        skipSpace();
        if (atChar(u']')) {
            ++m_pos;
            return list;
        }
        while (true) {
            list.push_back(readValue(Context::list, depth + 1));
            skipSpace();
            if (atChar(u',')) {
                ++m_pos;
                continue;
            }
            if (atChar(u']')) {
                ++m_pos;
                return list;
            }
            throw std::runtime_error("a list is not closed");
        }
    }

    Json readMap(int depth) {
        ++m_pos;  // '{'
        Json map = Json::object();
        skipSpace();
        if (atChar(u'}')) {
            ++m_pos;
            return map;
        }
        while (true) {
            // A key is whatever stands before the next colon, so it cannot hold a colon itself,
            // even in quotes.
            const qsizetype colon = m_text.indexOf(u':', m_pos);
            if (colon < 0) {
                throw std::runtime_error("a map key has no colon");
            }
            const QString key = unquoted(m_text.mid(m_pos, colon - m_pos).trimmed()).first;
            // A comma or brace in the key means that the colon found belongs to something later:
            // "{a, b: 1}" would give the key "a, b" and is refused.
            if (key.isEmpty() || key.contains(u',') || key.contains(u'{') || key.contains(u'}')) {
                throw std::runtime_error("a map key is not readable");
            }
            m_pos = colon + 1;
            // When a key is repeated, the later value replaces the earlier one.
            map[key.toStdString()] = readValue(Context::map, depth + 1);
            skipSpace();
            if (atChar(u',')) {
                ++m_pos;
                continue;
            }
            if (atChar(u'}')) {
                ++m_pos;
                return map;
            }
            throw std::runtime_error("a map is not closed");
        }
    }

    // Whether the text from `from` reads as the next "key:" of a map.
    bool keyFollows(qsizetype from) const {
        // In "{name: a, b, id: 1}" the scan after the first comma meets another comma before any
        // colon, so the value goes on; after the second it meets "id:", so the value ends as "a,
        // b".
        for (qsizetype i = from; i < m_text.size(); ++i) {
            const QChar c = m_text.at(i);
            if (c == u':') {
                return !m_text.mid(from, i - from).trimmed().isEmpty();
            }
            if (c == u',' || c == u'{' || c == u'}' || c == u'[' || c == u']') {
                return false;
            }
        }
        return false;
    }

    // Stops on the separator without consuming it, because readList() and readMap() decide by that
    // character whether to go on or close. At the top nothing stops it.
    QString readScalarText(Context context) {
        const qsizetype start = m_pos;
        while (m_pos < m_text.size()) {
            const QChar c = m_text.at(m_pos);
            if (context == Context::list && (c == u',' || c == u']')) {
                break;
            }
            if (context == Context::map && (c == u'}' || (c == u',' && keyFollows(m_pos + 1)))) {
                break;
            }
            ++m_pos;
        }
        return m_text.mid(start, m_pos - start).trimmed();
    }

    // The text without one pair of surrounding quotes, and whether it had them.
    static std::pair<QString, bool> unquoted(const QString& text) {
        // The size check keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') &&
            text.back() == text.front()) {
            return {text.mid(1, text.size() - 2), true};
        }
        return {text, false};
    }

    Json scalar(const QString& raw) const {
        const auto [text, quoted] = unquoted(raw);
        // Quotes keep a scalar a text even in typed mode: '12' stays text where a bare 12 becomes
        // a number.
        if (quoted || !m_typed) {
            return text.toStdString();
        }
        if (text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("false")) {
            return false;
        }
        if (text == QLatin1String("null")) {
            return nullptr;
        }
        bool isNumber = false;
        const double number = text.toDouble(&isNumber);
        if (isNumber && std::isfinite(number)) {
            bool isWhole = false;
            // Whole numbers are read again as integers, since a double loses digits above 2^53.
            // "42" becomes an integer; "1.5", or a number too large for 64 bits, stays a double.
            const qlonglong whole = text.toLongLong(&isWhole);
            if (isWhole) {
                return static_cast<std::int64_t>(whole);
            }
            return number;
        }
        return text.toStdString();
    }

    const QString& m_text;
    const bool m_typed;
    qsizetype m_pos = 0;
};

// A grid line of an entry: a whole number, or a text holding one (the loose form keeps texts).
std::optional<int> gridLine(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end()) {
        return std::nullopt;
    }
    double value = 0;
    if (found->is_number()) {
        value = found->get<double>();
    } else if (found->is_string()) {
        bool ok = false;
        value = QString::fromStdString(found->get<std::string>()).trimmed().toDouble(&ok);
        if (!ok) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(value) || value != std::floor(value) || value < GridLayout::kFirstLine ||
        value > GridLayout::kLastLine) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// A whole number becomes its decimal text, so 7 and "7" name the same partition and parse() treats
// the second as a repeat.
std::optional<QString> partitionIdOf(const Json& entry) {
    const auto found = entry.find("partition_id");
    if (found == entry.end()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return QString::fromStdString(found->get<std::string>());
    }
    if (found->is_number_integer()) {
        return QString::number(found->get<std::int64_t>());
    }
    return std::nullopt;
}

Json decodeLayout(const QString& layoutText) {
    const QByteArray utf8 = layoutText.toUtf8();
    Json decoded;
    bool isJson = true;
    try {
        decoded = parseJsonText(utf8);
    } catch (const RecordError&) {
        isJson = false;
    }
    if (!isJson) {
        // Scalars stay texts here so that a bare id such as 007 keeps its zeros; gridLine() reads
        // numbers out of texts, so the grid lines lose nothing. An exception from this second
        // attempt goes on to parse().
        decoded = GridLayout::readLooseForm(layoutText, false);
    }
    return decoded;
}

}  // namespace

Json GridLayout::readLooseForm(const QString& text, bool typedScalars) {
    return LooseReader(text, typedScalars).readDocument();
}

QList<PartitionEntry> GridLayout::parse(const QString& layoutText) {
    QList<PartitionEntry> entries;
    // A blank text counts as having no layout and gives no warning.
    if (layoutText.trimmed().isEmpty()) {
        return entries;
    }
    Json decoded;
    try {
        decoded = decodeLayout(layoutText);
    } catch (const std::exception& error) {
        qCWarning(lcPlayback) << "Layout skipped: it cannot be decoded:" << error.what();
        return entries;
    }
    // The loose form accepts a bare word as a scalar, so plain prose often decodes without error
    // and is turned away here.
    if (!decoded.is_array()) {
        qCWarning(lcPlayback) << "Layout skipped: it is not a list of partitions";
        return entries;
    }
    QSet<QString> seen;
    int index = -1;
    for (const Json& item : decoded) {
        // Counted before any check, so the index in a warning is the entry's place in the layout,
        // from 0, with skipped entries included.
        ++index;
        if (!item.is_object()) {
            qCWarning(lcPlayback) << "Layout entry" << index << "skipped: not a map";
            continue;
        }
        const std::optional<QString> id = partitionIdOf(item);
        const auto columnStart = gridLine(item, "grid_column_start");
        const auto columnEnd = gridLine(item, "grid_column_end");
        const auto rowStart = gridLine(item, "grid_row_start");
        const auto rowEnd = gridLine(item, "grid_row_end");
        if (!id || !columnStart || !columnEnd || !rowStart || !rowEnd) {
            qCWarning(lcPlayback) << "Layout entry" << index
                                  << "skipped: a key is missing or not a grid line from 1 to 13";
            continue;
        }
        // Ensures that an entry covers at least one cell each way; start 4 with end 4 would have
        // no width.
        if (*columnEnd <= *columnStart || *rowEnd <= *rowStart) {
            qCWarning(lcPlayback) << "Layout entry" << index << "of partition" << *id
                                  << "skipped: an end line is not after its start line";
            continue;
        }
        if (seen.contains(*id)) {
            qCWarning(lcPlayback) << "Layout entry" << index << "skipped: partition" << *id
                                  << "is already laid out";
            continue;
        }
        // The id is recorded only after the entry has passed the checks, so a faulty entry does
        // not block a later good one with the same id.
        seen.insert(*id);
        entries.append({*id, *columnStart, *columnEnd, *rowStart, *rowEnd});
    }
    return entries;
}

PartitionRect GridLayout::rectangle(const PartitionEntry& entry, double width, double height) {
    const double cellWidth = width / kCells;
    const double cellHeight = height / kCells;
    return {entry.partitionId, (entry.columnStart - 1) * cellWidth,
            (entry.rowStart - 1) * cellHeight, (entry.columnEnd - entry.columnStart) * cellWidth,
            (entry.rowEnd - entry.rowStart) * cellHeight};
}

QList<PartitionRect> GridLayout::rectangles(const QList<PartitionEntry>& entries, double width,
                                            double height) {
    QList<PartitionRect> rects;
    rects.reserve(entries.size());
    for (const PartitionEntry& entry : entries) {
        rects.append(rectangle(entry, width, height));
    }
    return rects;
}

}  // namespace talvo
