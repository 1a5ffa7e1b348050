/*
 * Turns JSON into records and checks both outcomes. Small inputs go through fromJson and back
 * through toJson, and chosen keys of the result are compared with a table. For failures, one place
 * in a complete fixture document is removed or replaced, and the message of the RecordError must
 * match in full, path included. The remaining tests look at the same fixtures through the
 * accessors and cover the entry points that take JSON text instead of a parsed value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/model/back_ground_response.h"
#include "core/model/mac_address_model.h"
#include "core/model/schedule_response.h"
#include "page_fixture.h"

using namespace talvo;
using Json = nlohmann::ordered_json;

namespace {

// Instantiated for a record type, this becomes a plain function pointer, so a table row can choose
// its type while the test itself stays free of templates.
template <class R>
Json reread(const Json& json) {
    return R::fromJson(json).toJson();
}

// Reading `input` and writing it back must give these keys with exactly these values (compared
// as JSON text, so 0 and 0.0 differ).
struct ReadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold
    // letters, digits and underscores; GoogleTest refuses other names.
    const char* name;
    Json (*read)(const Json&);
    Json input;
    Json expected;
};

// The Content rows supply file_size and duration even when they test something else, because
// reading fails without them. Fractions are cut towards zero: 2048.9 gives 2048 and -3.7 gives -3,
// where rounding down would give -4. 9223372036854775807 is the top of the signed 64-bit range and
// would lose its last digits on a detour through double. What a null turns into depends on the
// field: schedule_name becomes empty text, schedule_id stays null.
const ReadCase kReadCases[] = {
    {"ContentWithoutOptionalKeysWritesDefaults",
     reread<Content>,
     {{"file_size", 2048}, {"duration", 10}},
     {{"_id", nullptr},
      {"url", ""},
      {"volume", 0},
      {"transitions", Json::array()},
      {"template_content", Json::array()},
      {"volume_play_range", Json::array()},
      {"latitude", 0.0},
      {"longitude", 0.0},
      {"html_style", nullptr},
      {"signedUrl", nullptr}}},
    {"WholeNumbersDropTheirFraction",
     reread<Content>,
     {{"file_size", 2048.9}, {"duration", -3.7}, {"volume", 55.5}},
     {{"file_size", 2048}, {"duration", -3}, {"volume", 55}}},
    {"RealNumbersTakeIntegers",
     reread<Content>,
     {{"file_size", 1}, {"duration", 1}, {"latitude", 12}},
     {{"latitude", 12.0}}},
    {"NullsReadLikeAbsentKeys",
     reread<Content>,
     {{"file_size", 1}, {"duration", 1}, {"url", nullptr}, {"volume", nullptr}},
     {{"url", ""}, {"volume", 0}}},
    {"LargestWholeNumberIsKept",
     reread<Content>,
     {{"file_size", 9223372036854775807LL}, {"duration", 0}},
     {{"file_size", 9223372036854775807LL}}},
    {"ScheduleNameNullIsEmptyButIdNullIsNone",
     reread<ScheduleModel>,
     {{"schedule_name", nullptr}, {"schedule_id", nullptr}},
     {{"schedule_id", nullptr}, {"schedule_name", ""}, {"grid_layout", nullptr}}},
    {"UnknownKeysAreIgnored",
     reread<ScheduleModel>,
     {{"extra", 1}, {"_id", "ts"}},
     {{"_id", "ts"}}},
    {"PageWithoutResultsHasNoneAndEmptyNonSyncList",
     reread<ScheduleResponse>,
     Json::object(),
     {{"results", nullptr}, {"nonSyncScheduleIds", Json::array()}, {"softwareUpdate", nullptr}}},
    {"PageWithEmptyResultsKeepsTheEmptyList",
     reread<ScheduleResponse>,
     {{"results", Json::array()}},
     {{"results", Json::array()}}},
    {"TextPriceStaysText", reread<TemplateContent>, {{"price", "12.50"}}, {{"price", "12.50"}}},
    {"NumberPriceStaysNumberAndOfferPriceIsReal",
     reread<TemplateContent>,
     {{"price", 12.5}, {"offer_price", 10}},
     {{"price", 12.5}, {"offer_price", 10.0}}},
    {"AnyValueKeepsListsAndObjects",
     reread<TitleStyle>,
     {{"fontSize", {{"px", 3}, {"list", {1, "a", true}}}}},
     {{"fontSize", {{"px", 3}, {"list", {1, "a", true}}}}}},
    {"DeviceWithoutAppVersionWritesEmptyText", reread<MacAddressModel>,
     Json::parse(R"({"device": {"_id": "d", "device_system_id": "u", "name": "n",
                                "status": "s", "is_activate": false, "company": "c"}})"),
     Json::parse(R"({"device": {"_id": "d", "device_system_id": "u", "name": "n",
                                "status": "s", "is_activate": false, "company": "c",
                                "player_app_version": ""},
                     "tokens": null})")},
    {"RefreshReplyWithoutRefreshHasNone",
     reread<Tokens>,
     {{"access", {{"token", "a"}}}},
     {{"access", {{"token", "a"}, {"expires", nullptr}}}, {"refresh", nullptr}}},
    {"EmptyBackgroundReplyHasNoAddress",
     reread<BackGroundResponse>,
     Json::object(),
     {{"signedUrl", nullptr}}},
};

// The instantiated suite is called Cases/RecordRead, which keeps it apart from the plain
// RecordRead tests further down; a filter of RecordRead.* runs just the latter.
class RecordRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RecordRead, WritesBackTheExpectedValues) {
    const ReadCase& c = GetParam();
    const Json written = c.read(c.input);
    for (const auto& [key, value] : c.expected.items()) {
        // ASSERT rather than EXPECT, because at() on the next line throws for a missing key.
        ASSERT_TRUE(written.contains(key)) << key;
        // The library's == treats 12 and 12.0 as equal, so it couldn't tell whether a latitude
        // given as 12 was written as a real number; the texts "12" and "12.0" do differ.
        EXPECT_EQ(written.at(key).dump(), value.dump()) << key;
    }
    // Matters for the row UnknownKeysAreIgnored, the one input that has this key.
    EXPECT_FALSE(written.contains("extra"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordRead, testing::ValuesIn(kReadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Follows fixture values into accessors whose names aren't the JSON keys: contentId is written as
// _id, syncDevices as syncConcept, accessToken as token. If reading and writing mixed up two
// fields in the same way, a round trip would still pass, but this test would not.
TEST(RecordRead, KeysThatDifferFromFieldNamesLandInTheirFields) {
    const ScheduleResponse page = ScheduleResponse::fromJson(fullPage());
    ASSERT_TRUE(page.results().has_value());
    const ScheduleModel& schedule = page.results()->at(0);
    EXPECT_EQ(schedule.scheduleTimeStamp(), QStringLiteral("ts-1"));
    EXPECT_EQ(schedule.isSpecial(), false);
    EXPECT_EQ(schedule.syncDevices()->parentId(), QStringLiteral("dev-9"));
    EXPECT_EQ(schedule.isCancelled()->status(), false);
    const ContentListDetails& partition = schedule.contentList()->at(0);
    EXPECT_EQ(partition.partitionId(), QStringLiteral("p1"));
    const Content& item = partition.content()->at(0);
    EXPECT_EQ(item.contentId(), QStringLiteral("c1"));
    EXPECT_EQ(item.fileSize(), 2048);
    EXPECT_EQ(item.transitions(), QList<QString>({"fade", "slide"}));
    EXPECT_EQ(item.templateContent().at(0).id(), QStringLiteral("t1"));
    EXPECT_EQ(item.volumePlayRange().at(0).volumeId(), QStringLiteral("v1"));
    EXPECT_EQ(item.htmlStyle()->priceStyle()->fontSize(), Json());
    EXPECT_EQ(page.softwareUpdate()->deleteId(), QStringLiteral("upd-1"));
    EXPECT_EQ(page.nonSyncScheduleIds().at(1).scheduleId(), QStringLiteral("s2"));
    EXPECT_EQ(page.totalPages(), 3);
    // The second partition has no list at all, which is kept apart from having an empty one.
    EXPECT_FALSE(schedule.contentList()->at(1).content().has_value());

    const MacAddressModel reply = MacAddressModel::fromJson(activationReply());
    EXPECT_EQ(reply.device()->deviceId(), QStringLiteral("d1"));
    EXPECT_EQ(reply.tokens()->access()->accessToken(), QStringLiteral("acc-fixture"));
    // begin() gives the key written first, since ordered_json keeps insertion order; in a sorted
    // map it would be "expires".
    EXPECT_EQ(reply.tokens()->access()->toJson().begin().key(), "token");
}

// A fixture, a place in it (a JSON pointer), what to put there (nothing: remove the key), and the
// message of the failure that must result.
enum class Fixture { page, activation };
struct FailureCase {
    const char* name;
    Fixture fixture;
    const char* pointer;
    // No value and a JSON null are different orders: the first erases the key, the second leaves
    // it in place holding null. For required keys both must end in "required".
    std::optional<Json> value;
    // Keys joined by dots, list positions in brackets, then a colon and the problem.
    // /results/0/schedule_name thus appears as results[0].schedule_name; at the root there is no
    // path and the problem stands alone.
    const char* message;
};

// Besides required keys, the rows pin down that text, numbers and truth values aren't converted
// into one another: "2048" isn't a number, "true" isn't a truth value and 5 isn't text. 1e30 has
// the right kind but lies beyond about 9.22e18, the signed 64-bit limit, and gets its own message.
// Some rows go past the first element (contentList[1], results[1]), so a path that printed 0 for
// whatever index would be caught.
const FailureCase kFailureCases[] = {
    {"FileSizeAbsent", Fixture::page, "/results/0/contentListDetails/0/contentList/1/file_size",
     std::nullopt, "results[0].contentListDetails[0].contentList[1].file_size: required"},
    {"DurationNull", Fixture::page, "/results/0/contentListDetails/0/contentList/0/duration",
     Json(nullptr), "results[0].contentListDetails[0].contentList[0].duration: required"},
    {"FileSizeAsText", Fixture::page, "/results/0/contentListDetails/0/contentList/0/file_size",
     Json("2048"), "results[0].contentListDetails[0].contentList[0].file_size: expected a number"},
    {"FileSizeBeyond64Bits", Fixture::page,
     "/results/0/contentListDetails/0/contentList/0/file_size", Json(1e30),
     "results[0].contentListDetails[0].contentList[0].file_size: number out of range"},
    {"LatitudeAsText", Fixture::page, "/results/0/contentListDetails/0/contentList/0/latitude",
     Json("12.9"), "results[0].contentListDetails[0].contentList[0].latitude: expected a number"},
    {"ScheduleNameAsNumber", Fixture::page, "/results/0/schedule_name", Json(5),
     "results[0].schedule_name: expected a string"},
    {"SpecialAsText", Fixture::page, "/results/1/special", Json("true"),
     "results[1].special: expected true or false"},
    {"ContentListAsObject", Fixture::page, "/results/0/contentListDetails", Json::object(),
     "results[0].contentListDetails: expected a list"},
    {"ContentItemNotAnObject", Fixture::page, "/results/0/contentListDetails/0/contentList/0",
     Json("c1"), "results[0].contentListDetails[0].contentList[0]: expected an object"},
    {"TransitionNotAText", Fixture::page,
     "/results/0/contentListDetails/0/contentList/0/transitions/1", Json(3),
     "results[0].contentListDetails[0].contentList[0].transitions[1]: expected a string"},
    {"VolumeRangeNotAnObject", Fixture::page,
     "/results/0/contentListDetails/0/contentList/0/volume_play_range/0", Json::array(),
     "results[0].contentListDetails[0].contentList[0].volume_play_range[0]: expected an object"},
    {"OfferPriceAsText", Fixture::page,
     "/results/0/contentListDetails/0/contentList/0/template_content/1/offer_price", Json("10"),
     "results[0].contentListDetails[0].contentList[0].template_content[1].offer_price: "
     "expected a number"},
    {"StyleColorAsNumber", Fixture::page,
     "/results/0/contentListDetails/0/contentList/0/html_style/title_style/color", Json(7),
     "results[0].contentListDetails[0].contentList[0].html_style.title_style.color: "
     "expected a string"},
    {"IsCancelledWithoutStatus", Fixture::page, "/results/0/is_cancelled/status", std::nullopt,
     "results[0].is_cancelled.status: required"},
    {"IsCancelledStatusAsText", Fixture::page, "/results/0/is_cancelled/status", Json("false"),
     "results[0].is_cancelled.status: expected true or false"},
    {"SyncConceptWithoutSyncType", Fixture::page, "/results/0/syncConcept/sync_type", std::nullopt,
     "results[0].syncConcept.sync_type: required"},
    {"SyncConceptWithoutParent", Fixture::page, "/results/0/syncConcept/parent_id", Json(nullptr),
     "results[0].syncConcept.parent_id: required"},
    {"NonSyncEntryWithoutSchedule", Fixture::page, "/nonSyncScheduleIds/1/schedule", std::nullopt,
     "nonSyncScheduleIds[1].schedule: required"},
    {"NonSyncEntryNotAnObject", Fixture::page, "/nonSyncScheduleIds/0", Json("s1"),
     "nonSyncScheduleIds[0]: expected an object"},
    {"ResultsAsText", Fixture::page, "/results", Json("none"), "results: expected a list"},
    {"PageAsText", Fixture::page, "/page", Json("1"), "page: expected a number"},
    {"LatestUpdateAsText", Fixture::page, "/softwareUpdate/latestUpdate", Json("yes"),
     "softwareUpdate.latestUpdate: expected true or false"},
    {"PageNotAnObject", Fixture::page, "", Json::array(), "expected an object"},
    {"DeviceWithoutId", Fixture::activation, "/device/_id", std::nullopt, "device._id: required"},
    {"DeviceWithoutSystemId", Fixture::activation, "/device/device_system_id", std::nullopt,
     "device.device_system_id: required"},
    {"DeviceWithoutName", Fixture::activation, "/device/name", Json(nullptr),
     "device.name: required"},
    {"DeviceWithoutStatus", Fixture::activation, "/device/status", std::nullopt,
     "device.status: required"},
    {"DeviceWithoutActivation", Fixture::activation, "/device/is_activate", std::nullopt,
     "device.is_activate: required"},
    {"DeviceWithoutCompany", Fixture::activation, "/device/company", std::nullopt,
     "device.company: required"},
    {"ActivationFlagAsText", Fixture::activation, "/device/is_activate", Json("true"),
     "device.is_activate: expected true or false"},
    {"DeviceNotAnObject", Fixture::activation, "/device", Json("d1"), "device: expected an object"},
    {"AccessTokenAsNumber", Fixture::activation, "/tokens/access/token", Json(5),
     "tokens.access.token: expected a string"},
};

class RecordReadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RecordReadFailure, FailsTheWholeDocumentNamingTheKey) {
    const FailureCase& c = GetParam();
    Json document = c.fixture == Fixture::page ? fullPage() : activationReply();
    const Json::json_pointer pointer(c.pointer);
    if (c.value) {
        // With a JSON pointer this replaces a list element as well as an object member, and the
        // empty pointer of PageNotAnObject yields the root itself.
        document[pointer] = *c.value;
    } else {
        // Erasing by key works on objects, so rows without a value must point at an object member,
        // not at a list element or the root. A misspelt key erases nothing and surfaces as "read
        // succeeded".
        document[pointer.parent_pointer()].erase(pointer.back());
    }
    try {
        if (c.fixture == Fixture::page) {
            ScheduleResponse::fromJson(document);
        } else {
            MacAddressModel::fromJson(document);
        }
        // Reached when nothing was thrown. An exception of another type isn't caught below either;
        // it leaves the test body and GoogleTest reports it.
        FAIL() << "read succeeded";
    } catch (const RecordError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordReadFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Both halves of the reply are optional as a whole, yet a device that is present must be complete,
// as the failure cases for its keys show.
TEST(RecordRead, DeviceOrTokensAbsentOrNullReadAsNone) {
    for (const Json& reply : {Json::object(), Json{{"device", nullptr}, {"tokens", nullptr}}}) {
        const MacAddressModel model = MacAddressModel::fromJson(reply);
        EXPECT_FALSE(model.device().has_value());
        EXPECT_FALSE(model.tokens().has_value());
    }
}

TEST(RecordRead, JsonTextEntryPointsReportMalformedText) {
    EXPECT_EQ(ScheduleResponse::fromJsonText(QByteArray(kFullPageJson)),
              ScheduleResponse::fromJson(fullPage()));
    // Among these are text that is cut off, misspelt or followed by more text. The last one begins
    // with a complete value, so the parser has to insist on the end of the input.
    for (const QByteArray& text : {QByteArray(""), QByteArray("{\"results\": ["),
                                   QByteArray("{\"page\": tru}"), QByteArray("[1] x")}) {
        // Parser failures arrive as RecordError, so callers need no handler for the JSON library's
        // own exceptions.
        EXPECT_THROW(ScheduleResponse::fromJsonText(text), RecordError) << text.constData();
    }
    try {
        ScheduleResponse::fromJsonText("{\"page\": 1,}");
        FAIL();
    } catch (const RecordError& e) {
        // No key has been reached while the text is still being parsed, hence no path. The problem
        // is matched by its beginning, because the byte position comes after it.
        EXPECT_TRUE(e.path().isEmpty());
        EXPECT_TRUE(e.problem().startsWith("malformed JSON at byte")) << e.what();
    }
}

TEST(RecordRead, StoredRangeListsReadBackElementByElement) {
    const QList<VolumePlayRange> ranges = listFromJsonText<VolumePlayRange>(
        R"([{"start_time": "09:00", "end_time": "10:00", "_id": "v1"}, {"_id": "v2"}])");
    ASSERT_EQ(ranges.size(), 2);
    EXPECT_EQ(ranges[0].startTime(), QStringLiteral("09:00"));
    EXPECT_EQ(ranges[1].volumeId(), QStringLiteral("v2"));
    EXPECT_EQ(listFromJsonText<VolumePlayRange>(listToJsonText(ranges)), ranges);

    try {
        listFromJsonText<VolumePlayRange>(R"([{"_id": "v1"}, "v2"])");
        FAIL();
    } catch (const RecordError& e) {
        // A bare list has no key above it, so the path starts with the index, counted from zero.
        EXPECT_STREQ(e.what(), "[1]: expected an object");
    }
    EXPECT_THROW(listFromJsonText<VolumePlayRange>(R"({"_id": "v1"})"), RecordError);
}

}  // namespace
