/*
 * Pins the text forms and comparison rules of JSON values with tables of input and expected
 * result. realNumberText and printedForm turn values into text, jsonValuesEqual and jsonValueHash
 * must agree on which values are the same, and parseJsonText must throw RecordError for text it
 * refuses. A new case is a new row in the matching table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/model/json_text.h"
#include "core/model/record_error.h"

using namespace talvo;
using Json = nlohmann::ordered_json;

namespace {

TEST(JsonText, RealNumbersPrintShortestWithAPoint) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {10.0, "10.0"},
        {12.5, "12.5"},
        {12.97, "12.97"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-3.25, "-3.25"},
        {100000.0, "100000.0"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "0.000001"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(realNumberText(c.value).toStdString(), c.text) << c.value;
        if (std::isfinite(c.value)) {
            // Shortest must still be exact: reading the text back gives the same double, which is
            // why 0.1 + 0.2 needs all its 17 digits.
            EXPECT_EQ(std::stod(c.text), c.value) << c.text;
        }
    }
}

TEST(JsonText, PrintedFormShowsValuesNaturally) {
    const struct {
        const char* json;
        const char* printed;
    } cases[] = {
        {R"([{"partition_id": "p1", "grid_column_start": 1}])",
         "[{partition_id: p1, grid_column_start: 1}]"},
        {R"({"b": 2.0, "a": [true, false, null], "c": {}})",
         "{b: 2.0, a: [true, false, null], c: {}}"},
        {R"("plain text")", "plain text"},
        {R"([-7, 18446744073709551615, 0.5, []])", "[-7, 18446744073709551615, 0.5, []]"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printedForm(Json::parse(c.json)).toStdString(), c.printed) << c.json;
    }
}

// Numbers compare by exact value across integer and real. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so converting it first would wrongly make it equal to 9007199254740992.0.
// Key order in objects does not count, element order in arrays does.
TEST(JsonText, ValuesCompareByContentAndHashAlike) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"10", "10.0", true},
        {"-0.0", "0", true},
        {"18446744073709551615", "18446744073709551615.0", false},  // the double is 2^64
        {"9007199254740993", "9007199254740992.0", false},
        {R"({"a": 1, "b": [1, 2]})", R"({"b": [1, 2.0], "a": 1})", true},
        {R"({"a": 1})", R"({"a": 1, "b": null})", false},
        {"[1, 2]", "[2, 1]", false},
        {R"("1")", "1", false},
        {"null", "false", false},
    };
    for (const auto& c : cases) {
        const Json a = Json::parse(c.a);
        const Json b = Json::parse(c.b);
        EXPECT_EQ(jsonValuesEqual(a, b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(jsonValuesEqual(b, a), c.equal) << c.b << " vs " << c.a;
        // Unequal values may share a hash, so only equal pairs are checked.
        if (c.equal) {
            EXPECT_EQ(jsonValueHash(a), jsonValueHash(b)) << c.a;
        }
    }
}

TEST(JsonText, RefusesMalformedAndDeeplyNestedText) {
    const QByteArray deep = QByteArray(kMaxJsonDepth + 1, '[') + QByteArray(kMaxJsonDepth + 1, ']');
    const QByteArray allowed = QByteArray(kMaxJsonDepth, '[') + QByteArray(kMaxJsonDepth, ']');
    EXPECT_NO_THROW(parseJsonText(allowed));
    const struct {
        QByteArray text;
        // The position is one past the end for cut-off text: the token row has 14 bytes, so the
        // error is at byte 15. The message gives the place and does not quote the input.
        const char* problem;
    } cases[] = {
        {deep, "JSON nested deeper than 128 levels"},
        {"{\"token\": \"abc", "malformed JSON at byte 15"},
        {"\xff", "malformed JSON at byte 1"},
        {"1e999", "malformed JSON (number out of range)"},
    };
    for (const auto& c : cases) {
        try {
            parseJsonText(c.text);
            ADD_FAILURE() << c.problem;
        } catch (const RecordError& e) {
            // Another exception type is not caught here and fails the test.
            EXPECT_EQ(e.problem().toStdString(), c.problem);
        }
    }
}

}  // namespace
