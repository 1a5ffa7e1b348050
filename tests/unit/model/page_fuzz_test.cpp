/*
 * Feeds damaged documents to the record readers and demands one of two outcomes: a record that
 * survives writing and reading back, or a RecordError. Damage comes in two forms, random edits to
 * the bytes, which mostly test the parser, and swapped values in a parsed tree, which stay valid
 * JSON and so reach the field checks. readsOrRefuses judges each document, and the tests count its
 * answers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "core/model/mac_address_model.h"
#include "core/model/schedule_response.h"
#include "page_fixture.h"

using namespace talvo;
using Json = nlohmann::ordered_json;

namespace {

// Every value in a document, as pointers, so that one can be picked at random and replaced.
void collectValues(Json& value, std::vector<Json*>& out) {
    // The value itself goes in before its children, so the root is always entry 0: the list is
    // never empty, and the whole document can be drawn for replacement too.
    out.push_back(&value);
    if (value.is_structured()) {
        for (Json& child : value) {
            collectValues(child, out);
        }
    }
}

// The kind is drawn without looking at the value it will replace, so now and then it is the same
// kind. The numbers cover small integers from -1000 to 999, a fraction, and 1e300, which is far
// beyond any integer type.
Json replacementOfAnotherKind(std::mt19937& random) {
    switch (random() % 9) {
        case 0:
            return nullptr;
        case 1:
            return "text";
        case 2:
            return static_cast<int>(random() % 2000) - 1000;
        case 3:
            return 1e300 * ((random() % 2) ? 1 : -1);
        case 4:
            return 0.5;
        case 5:
            return random() % 2 == 0;
        case 6:
            return Json::array();
        case 7:
            return Json::array({Json::object(), "x"});
        default:
            return Json::object();
    }
}

QByteArray mutateText(QByteArray text, std::mt19937& random) {
    const int kind = static_cast<int>(random() % 4);
    // Needs text that is not empty, as the size is the divisor.
    const auto at = [&] { return static_cast<qsizetype>(random() % text.size()); };
    switch (kind) {
        case 0:  // flip bits of a few bytes
            // The bound is drawn again before each pass: the first always runs and a fifth never
            // does.
            for (int i = 0; i < 1 + static_cast<int>(random() % 4); ++i) {
                text[at()] = static_cast<char>(text[at()] ^ (1 << (random() % 8)));
            }
            return text;
        case 1:  // truncate
            // The kept length runs from 0 to one less than the size, so the result is always
            // shorter and may be empty.
            return text.left(at());
        case 2:  // insert structural characters
            return text.insert(at(), QByteArray(1 + static_cast<int>(random() % 3),
                                                "[]{},:\"0-e.tn"[random() % 14]));
        default:  // swap two slices
        {
            // Cuts out up to 39 bytes, fewer near the end, and puts them back at a random place.
            // The text must be longer than that, or nothing might remain for at to index.
            const qsizetype a = at();
            const qsizetype length = std::min<qsizetype>(text.size() - a, random() % 40);
            const QByteArray slice = text.mid(a, length);
            text.remove(a, length);
            return text.insert(at() % (text.size() + 1), slice);
        }
    }
}

// Reads one document; it must either give a record that writes back and reads back equal, or
// fail with RecordError. Anything else (another exception, a crash, a leak) fails the test.
template <class R>
bool readsOrRefuses(const std::function<R()>& read) {
    try {
        const R record = read();
        EXPECT_EQ(R::fromJsonText(record.toJsonText()), record);
        (void)record.toString();
        return true;
    } catch (const RecordError&) {
        return false;
    }
}

TEST(PageFuzz, MutatedPagesAreReadWholeOrRefused) {
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 random(20240501);
    // Dumping drops the layout whitespace, so more of the edits hit JSON itself.
    const QByteArray pageText = Json::parse(kFullPageJson).dump().c_str();
    const Json page = fullPage();
    int read = 0;
    int refused = 0;
    for (int round = 0; round < 2000; ++round) {
        bool ok = false;
        if (round % 2 == 0) {
            const QByteArray text = mutateText(pageText, random);
            ok = readsOrRefuses<ScheduleResponse>(
                [&] { return ScheduleResponse::fromJsonText(text); });
        } else {
            Json document = page;
            std::vector<Json*> values;
            collectValues(document, values);
            for (int i = 0; i < 1 + static_cast<int>(random() % 2); ++i) {
                *values[random() % values.size()] = replacementOfAnotherKind(random);
                // Replacing a value frees its old children, so pointers to them must be dropped
                // and collected again before another draw.
                values.clear();
                collectValues(document, values);
            }
            ok = readsOrRefuses<ScheduleResponse>(
                [&] { return ScheduleResponse::fromJson(document); });
        }
        (ok ? read : refused) += 1;
    }
    // Both outcomes must be common, or the mutations are not reaching the reader.
    EXPECT_GT(read, 200);
    EXPECT_GT(refused, 200);
}

TEST(PageFuzz, MutatedActivationRepliesAreReadWholeOrRefused) {
    std::mt19937 random(7);
    const QByteArray text = Json::parse(kActivationJson).dump().c_str();
    int read = 0;
    for (int round = 0; round < 500; ++round) {
        const QByteArray mutated = mutateText(text, random);
        read +=
            readsOrRefuses<MacAddressModel>([&] { return MacAddressModel::fromJsonText(mutated); });
    }
    // A lower bar than for pages: one readable reply is enough to show that the mutations do not
    // ruin them all.
    EXPECT_GT(read, 0);
}

}  // namespace
