/*
 * Checks how layout text becomes grid entries and how these become pixel rectangles. The
 * parameterised cases send printed and JSON forms through GridLayout::parse, which answers
 * unusable text with an empty list and leaves out single bad entries. The rectangle test takes
 * parsed entries on to GridLayout::rectangles for a concrete screen size. The last tests call
 * readLooseForm directly, because its scalar types and its exceptions do not show in the result of
 * parse.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <ostream>

#include "core/model/json_text.h"
#include "core/playback/grid_layout.h"

namespace talvo {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// PartitionEntry; in the unnamed namespace below, a failed comparison would not print the entries
// readably.
inline void PrintTo(const PartitionEntry& e, std::ostream* out) {
    *out << e.partitionId.toStdString() << " cols " << e.columnStart << "-" << e.columnEnd
         << " rows " << e.rowStart << "-" << e.rowEnd;
}
}  // namespace talvo

namespace {

using talvo::GridLayout;
using talvo::PartitionEntry;
using talvo::PartitionRect;

// One input text and the entries parse must return for it. The lists are compared as a whole, so
// the order of the entries counts as well as their values.
struct LayoutCase {
    const char* name;
    const char* text;
    QList<PartitionEntry> expected;
};

// Keeps the parameter shown for a case down to its name instead of a dump of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.name;
}

class LayoutText : public ::testing::TestWithParam<LayoutCase> {};

// An empty expected list also means that parse must return normally: an exception from undecodable
// text would fail the case.
TEST_P(LayoutText, GivesTheEntriesThatCanBeDrawn) {
    EXPECT_EQ(GridLayout::parse(QString::fromUtf8(GetParam().text)), GetParam().expected);
}

// Grid lines are numbered from 1 and the end line is exclusive, so 1 to 13 spans all 12 columns or
// rows.
const PartitionEntry kFull{QStringLiteral("p1"), 1, 13, 1, 13};

INSTANTIATE_TEST_SUITE_P(
    Forms, LayoutText,
    ::testing::Values(
        LayoutCase{"printed",
                   "[{partition_id: p1, grid_column_start: 1, grid_column_end: 13, "
                   "grid_row_start: 1, grid_row_end: 13}]",
                   {kFull}},
        LayoutCase{"json",
                   R"([{"partition_id":"p1","grid_column_start":1,"grid_column_end":13,)"
                   R"("grid_row_start":1,"grid_row_end":13}])",
                   {kFull}},
        LayoutCase{"single quotes",
                   "[{'partition_id': 'p1', 'grid_column_start': 1, "
                   "'grid_column_end': 13, 'grid_row_start': 1, "
                   "'grid_row_end': 13}]",
                   {kFull}},
        // Ids that read as numbers stay the texts they were written as, in both forms.
        LayoutCase{"printed numeric ids",
                   "[{partition_id: 007, grid_column_start: 1, grid_column_end: 7, "
                   "grid_row_start: 1, grid_row_end: 13}, {partition_id: 12e3, "
                   "grid_column_start: 7, grid_column_end: 13, grid_row_start: 1, "
                   "grid_row_end: 13}]",
                   {{QStringLiteral("007"), 1, 7, 1, 13}, {QStringLiteral("12e3"), 7, 13, 1, 13}}},
        LayoutCase{
            "json ids with spaces and colons",
            R"([{"partition_id":"007","grid_column_start":1,"grid_column_end":7,)"
            R"("grid_row_start":1,"grid_row_end":13},{"partition_id":"a b: c",)"
            R"("grid_column_start":7,"grid_column_end":13,"grid_row_start":1,)"
            R"("grid_row_end":13}])",
            {{QStringLiteral("007"), 1, 7, 1, 13}, {QStringLiteral("a b: c"), 7, 13, 1, 13}}},
        LayoutCase{"printed id with a blank and a comma",
                   "[{partition_id: left, top, grid_column_start: 1, grid_column_end: 13, "
                   "grid_row_start: 1, grid_row_end: 13}]",
                   {{QStringLiteral("left, top"), 1, 13, 1, 13}}},
        LayoutCase{"json whole numbers written as reals",
                   R"([{"partition_id":"p1","grid_column_start":1.0,"grid_column_end":13,)"
                   R"("grid_row_start":1,"grid_row_end":13.0}])",
                   {kFull}},
        LayoutCase{"empty text", "", {}}, LayoutCase{"empty list", "[]", {}},
        LayoutCase{"not decodable", "[{partition_id: p1, grid_column_start: 1", {}},
        LayoutCase{"json object, not a list", R"({"partition_id":"p1"})", {}},
        // A bad entry is left out; the rest of the layout still shows.
        LayoutCase{"end line not after start",
                   "[{partition_id: bad, grid_column_start: 7, grid_column_end: 7, "
                   "grid_row_start: 1, grid_row_end: 13}, {partition_id: p1, "
                   "grid_column_start: 1, grid_column_end: 13, grid_row_start: 1, "
                   "grid_row_end: 13}]",
                   {kFull}},
        LayoutCase{"row end before start",
                   R"([{"partition_id":"bad","grid_column_start":1,"grid_column_end":13,)"
                   R"("grid_row_start":9,"grid_row_end":2},{"partition_id":"p1",)"
                   R"("grid_column_start":1,"grid_column_end":13,"grid_row_start":1,)"
                   R"("grid_row_end":13}])",
                   {kFull}},
        LayoutCase{"line outside the grid, missing key, not a map, repeated id",
                   R"([{"partition_id":"a","grid_column_start":0,"grid_column_end":13,)"
                   R"("grid_row_start":1,"grid_row_end":13},)"
                   R"({"partition_id":"b","grid_column_start":1,"grid_row_start":1,)"
                   R"("grid_row_end":13}, 5,)"
                   R"({"partition_id":"p1","grid_column_start":1,"grid_column_end":13,)"
                   R"("grid_row_start":1,"grid_row_end":13},)"
                   R"({"partition_id":"p1","grid_column_start":1,"grid_column_end":2,)"
                   R"("grid_row_start":1,"grid_row_end":2}])",
                   {kFull}},
        LayoutCase{"fractional line",
                   R"([{"partition_id":"a","grid_column_start":1.5,"grid_column_end":13,)"
                   R"("grid_row_start":1,"grid_row_end":13}])",
                   {}}),
    [](const auto& testCase) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique within the suite. "single quotes" becomes "single_quotes"; two case names that
        // differ only in punctuation would collide.
        QString name = QString::fromUtf8(testCase.param.name);
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
        return name.toStdString();
    });

TEST(LayoutRectangles, TwoHalvesOfEqualWidthAndOverlapsInListOrder) {
    // The third entry overlaps both halves and comes last, so its place in the result shows that
    // list order is kept.
    const auto entries = GridLayout::parse(QStringLiteral(
        "[{partition_id: left, grid_column_start: 1, grid_column_end: 7, grid_row_start: 1, "
        "grid_row_end: 13}, {partition_id: right, grid_column_start: 7, grid_column_end: 13, "
        "grid_row_start: 1, grid_row_end: 13}, {partition_id: over, grid_column_start: 4, "
        "grid_column_end: 10, grid_row_start: 4, grid_row_end: 7}]"));
    // A column is 1920 / 12 = 160 wide and a row 1080 / 12 = 90 high. "over" therefore starts at x
    // = (4 - 1) * 160 = 480 and y = (4 - 1) * 90 = 270, and measures 6 * 160 = 960 by 3 * 90 =
    // 270.
    const QList<PartitionRect> rects = GridLayout::rectangles(entries, 1920, 1080);
    const QList<PartitionRect> expected{{QStringLiteral("left"), 0, 0, 960, 1080},
                                        {QStringLiteral("right"), 960, 0, 960, 1080},
                                        {QStringLiteral("over"), 480, 270, 960, 270}};
    EXPECT_EQ(rects, expected);
}

TEST(LooseForm, TypesScalarsLikeThePrintedValues) {
    // Without quotes the type has to come from the spelling: "some text" stays a string with its
    // blank, while -3e2 is read as the real number -300.0.
    const nlohmann::ordered_json value = GridLayout::readLooseForm(
        QStringLiteral("[{a: 1, b: 2.5, c: true, d: null, e: some text, f: -3e2}, [x, 'y']]"));
    const auto expected = nlohmann::ordered_json::parse(
        R"([{"a":1,"b":2.5,"c":true,"d":null,"e":"some text","f":-300.0},["x","y"]])");
    EXPECT_TRUE(talvo::jsonValuesEqual(value, expected)) << value.dump();
    // With false as the second argument 007 stays text; as a number it would lose its leading
    // zeros.
    EXPECT_EQ(GridLayout::readLooseForm(QStringLiteral("[007]"), false),
              nlohmann::ordered_json::parse(R"(["007"])"));
}

TEST(LooseForm, ReadsBackWhatThePrintedFormWrote) {
    // The values cover text, whole numbers and a boolean, so the round trip also shows that types
    // survive; "p-1" must come back as text despite its minus sign and digit.
    const auto layout = nlohmann::ordered_json::parse(
        R"([{"partition_id":"p-1","grid_column_start":1,"grid_column_end":13,)"
        R"("grid_row_start":2,"grid_row_end":12,"flag":false}])");
    EXPECT_TRUE(
        talvo::jsonValuesEqual(GridLayout::readLooseForm(talvo::printedForm(layout)), layout));
}

// In turn: a list that is never closed, a key without a colon, text after the closing bracket, and
// one bracket too many. Here the reader throws, whereas parse turns undecodable text into an empty
// layout.
TEST(LooseForm, RefusesTextOfAnotherForm) {
    for (const char* text : {"[a, b", "{a 1}", "[a] b", "[a, b]]"}) {
        EXPECT_THROW(GridLayout::readLooseForm(QString::fromUtf8(text)), std::runtime_error)
            << text;
    }
}

}  // namespace
