/*
 * Checks what records give out: JSON keys and their order, values, printed text, and the results
 * of comparing and hashing. Default-built records fix the key order for the record types in a
 * table, and full fixtures must come back from reading and writing unchanged. Equality and hash
 * are tested together, because unordered containers need equal records to have equal hashes.
 */
#include <gtest/gtest.h>

#include <concepts>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model/back_ground_response.h"
#include "core/model/mac_address_model.h"
#include "core/model/schedule_response.h"
#include "page_fixture.h"

using namespace talvo;
using Json = nlohmann::ordered_json;

namespace {

// A default-built record still writes its full set of keys, with nulls or defaults as values, so
// one call is enough to see the key list.
template <class R>
Json emptyRecordJson() {
    return R().toJson();
}

struct KeyOrderCase {
    const char* kind;
    Json (*write)();
    std::vector<std::string> keys;
};

// The seven style types write the same keys but remain separate types; a test below makes sure
// that TitleStyle and PriceStyle can't even be compared.
const std::vector<std::string> kStyleKeys = {"fontSize", "fontFamily", "color"};

// A key that is added to a record, renamed or moved has to be changed here as well: the lists are
// compared whole, so an extra key fails as surely as a missing one.
const KeyOrderCase kKeyOrderCases[] = {
    {"ScheduleResponse",
     emptyRecordJson<ScheduleResponse>,
     {"results", "page", "limit", "totalPages", "totalResults", "nonSyncScheduleIds",
      "softwareUpdate"}},
    {"NonSyncScheduleIds", emptyRecordJson<NonSyncScheduleIds>, {"schedule"}},
    {"SoftwareUpdate",
     emptyRecordJson<SoftwareUpdate>,
     {"deletedAt", "_id", "filePath", "version", "os", "latestUpdate"}},
    {"ScheduleModel",
     emptyRecordJson<ScheduleModel>,
     {"schedule_id", "schedule_name", "grid_layout", "time_zone", "is_cancelled",
      "contentListDetails", "start_date_utc", "end_date_utc", "start_only_date", "end_only_date",
      "start_time", "end_time", "status", "company", "createdAt", "_id", "syncConcept", "special"}},
    {"IsCancelled", emptyRecordJson<IsCancelled>, {"status"}},
    {"SyncDevices", emptyRecordJson<SyncDevices>, {"sync_type", "parent_id"}},
    {"ContentListDetails", emptyRecordJson<ContentListDetails>, {"partitionId", "contentList"}},
    {"Content",
     emptyRecordJson<Content>,
     {"_id",
      "name",
      "url",
      "company",
      "createdBy",
      "createdAt",
      "file_type",
      "file_size",
      "duration",
      "orientation",
      "html_url",
      "script_url",
      "latitude",
      "longitude",
      "temperature",
      "background_color",
      "text_color",
      "preview_image",
      "time_zone",
      "rss_display_type",
      "rss_feed_url",
      "html_content",
      "html_style",
      "template_content",
      "transitions",
      "start_transition",
      "end_transition",
      "volume",
      "signedUrl",
      "content_action",
      "volume_play_range_type",
      "volume_play_range"}},
    {"VolumePlayRange", emptyRecordJson<VolumePlayRange>, {"start_time", "end_time", "_id"}},
    {"TemplateContent",
     emptyRecordJson<TemplateContent>,
     {"_id", "store_id", "product_id", "name", "product_image", "description", "price", "category",
      "offer_price", "status", "merchant_id", "createdBy", "updatedBy", "createdAt", "updatedAt"}},
    {"HtmlStyle",
     emptyRecordJson<HtmlStyle>,
     {"title_style", "sub_title_style", "cate_style", "item_style", "desc_style",
      "offer_price_style", "price_style", "background_color", "title"}},
    {"TitleStyle", emptyRecordJson<TitleStyle>, kStyleKeys},
    {"SubTitleStyle", emptyRecordJson<SubTitleStyle>, kStyleKeys},
    {"CateStyle", emptyRecordJson<CateStyle>, kStyleKeys},
    {"ItemStyle", emptyRecordJson<ItemStyle>, kStyleKeys},
    {"DescStyle", emptyRecordJson<DescStyle>, kStyleKeys},
    {"OfferPriceStyle", emptyRecordJson<OfferPriceStyle>, kStyleKeys},
    {"PriceStyle", emptyRecordJson<PriceStyle>, kStyleKeys},
    {"MacAddressModel", emptyRecordJson<MacAddressModel>, {"device", "tokens"}},
    {"DeviceInfo",
     emptyRecordJson<DeviceInfo>,
     {"_id", "device_system_id", "name", "status", "is_activate", "company", "player_app_version"}},
    {"Tokens", emptyRecordJson<Tokens>, {"access", "refresh"}},
    {"Access", emptyRecordJson<Access>, {"token", "expires"}},
    {"Refresh", emptyRecordJson<Refresh>, {"token", "expires"}},
    {"BackGroundResponse", emptyRecordJson<BackGroundResponse>, {"signedUrl"}},
};

class RecordKeyOrder : public testing::TestWithParam<KeyOrderCase> {};

TEST_P(RecordKeyOrder, WritesExactlyTheTableKeysInOrder) {
    const Json written = GetParam().write();
    std::vector<std::string> keys;
    // Walks the keys as they were written, because ordered_json keeps insertion order; a JSON type
    // that sorts its keys would hide the order being tested.
    for (const auto& entry : written.items()) {
        keys.push_back(entry.key());
    }
    EXPECT_EQ(keys, GetParam().keys);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordKeyOrder, testing::ValuesIn(kKeyOrderCases),
                         [](const auto& p) { return std::string(p.param.kind); });

TEST(RecordWrite, FullPageWritesBackExactlyAndReadsBackEqual) {
    const Json input = fullPage();
    const ScheduleResponse page = ScheduleResponse::fromJson(input);
    // Compares text, so key order and number form count. It also asks something of the fixture:
    // since absent keys are written back as null or a default, the fixture must spell out the keys
    // its records write, empty ones included.
    EXPECT_EQ(page.toJson().dump(), input.dump());
    EXPECT_EQ(ScheduleResponse::fromJson(page.toJson()), page);
    EXPECT_EQ(ScheduleResponse::fromJsonText(page.toJsonText()), page);

    const MacAddressModel reply = MacAddressModel::fromJson(activationReply());
    EXPECT_EQ(reply.toJson().dump(), activationReply().dump());
    EXPECT_EQ(MacAddressModel::fromJsonText(reply.toJsonText()), reply);
}

TEST(RecordWrite, RecordsBuiltFromNamedFieldsWriteTheirValues) {
    // Designated initialisers must follow the order in which Fields declares its members; members
    // left out keep their defaults.
    const Content item(Content::Fields{
        .contentId = "c9",
        .fileSize = 10,
        .duration = 5,
        .latitude = 1.5,
        .transitions = {"fade"},
        .volumePlayRange = {VolumePlayRange({.startTime = "08:00", .volumeId = "v"})},
    });
    const Json written = item.toJson();
    EXPECT_EQ(written.at("_id"), "c9");
    EXPECT_EQ(written.at("latitude").dump(), "1.5");
    // Not set above, so this shows that the default is written as a real number, not as 0.
    EXPECT_EQ(written.at("longitude").dump(), "0.0");
    EXPECT_EQ(written.at("volume_play_range").dump(),
              R"([{"start_time":"08:00","end_time":null,"_id":"v"}])");
    EXPECT_EQ(Content::fromJson(written), item);
}

struct TextCase {
    const char* name;
    // Worked out while the table is being initialised, before main. An exception from toString
    // here would end the program before a test could report it.
    QString text;
    const char* expected;
};

// The printed form keeps this key order, which the expected text in the table relies on.
Json gridLayout() {
    return Json::parse(R"([{"partition_id": "p1", "grid_column_start": 1}])");
}

// section(", ", 2, 3) cuts the text at the separators and counts pieces from 0, both ends
// included. A list or object with a comma inside spans several pieces: gridLayout fills 2 and 3,
// and transitions, field 24 of Content, fills 24 and 25. Adding a printed field ahead of them
// shifts these numbers. Values show their kind: the text "12.50" keeps its zero, while offerPrice
// 10 prints as 10.0. Tokens print as a marker, although toJson does write them.
const TextCase kTextCases[] = {
    {"VolumeRange",
     VolumePlayRange({.startTime = "09:00", .endTime = "10:00", .volumeId = "v1"}).toString(),
     "VolumePlayRange(startTime: 09:00, endTime: 10:00, volumeId: v1)"},
    {"NoneIsNull", VolumePlayRange().toString(),
     "VolumePlayRange(startTime: null, endTime: null, volumeId: null)"},
    {"StylePrintsItsOwnKind", PriceStyle({.fontSize = 12.0, .fontFamily = "Arial"}).toString(),
     "PriceStyle(fontSize: 12.0, fontFamily: Arial, color: null)"},
    {"AnyValueInPrintedForm",
     ScheduleModel({.gridLayout = gridLayout()}).toString().section(", ", 2, 3),
     "gridLayout: [{partition_id: p1, grid_column_start: 1}]"},
    {"TemplateListWithTextPriceAndRealOfferPrice",
     listToString(
         QList<TemplateContent>{TemplateContent({.id = "t1", .price = "12.50", .offerPrice = 10}),
                                TemplateContent({.price = 12.5})}),
     "[TemplateContent(id: t1, storeId: null, productId: null, name: null, productImage: null, "
     "description: null, price: 12.50, category: null, offerPrice: 10.0, status: null, "
     "merchantId: null, createdBy: null, updatedBy: null, createdAt: null, updatedAt: null), "
     "TemplateContent(id: null, storeId: null, productId: null, name: null, productImage: null, "
     "description: null, price: 12.5, category: null, offerPrice: null, status: null, "
     "merchantId: null, createdBy: null, updatedBy: null, createdAt: null, updatedAt: null)]"},
    {"EmptyList", listToString(QList<TemplateContent>{}), "[]"},
    {"ContentDefaults", Content().toString().section(", ", 12, 13),
     "latitude: 0.0, longitude: 0.0"},
    {"TextList", Content({.transitions = {"fade", "slide"}}).toString().section(", ", 24, 25),
     "transitions: [fade, slide]"},
    {"TokensAreNeverShown",
     Tokens({.access = Access({.accessToken = "acc-secret", .expires = "e1"}),
             .refresh = Refresh({.token = "ref-secret"})})
         .toString(),
     "Tokens(access: Access(accessToken: <redacted>, expires: e1), "
     "refresh: Refresh(token: <redacted>, expires: null))"},
    {"DeviceTruthValue",
     DeviceInfo({.deviceId = "d", .isActivate = true}).toString().section(", ", 4, 4),
     "isActivate: true"},
};

class RecordText : public testing::TestWithParam<TextCase> {};

TEST_P(RecordText, PrintsKindFieldsAndValues) {
    EXPECT_EQ(GetParam().text.toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordText, testing::ValuesIn(kTextCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RecordEquality, StylesOfDifferentKindsNeverMatch) {
    // Checked by the compiler: title == price must not be a valid expression.
    static_assert(!std::equality_comparable_with<TitleStyle, PriceStyle>);
    const TitleStyle::Fields fields{.fontSize = 12, .fontFamily = "Arial", .color = "#000"};
    const TitleStyle title(fields);
    const PriceStyle price({.fontSize = 12, .fontFamily = "Arial", .color = "#000"});
    // Same content in JSON, different hash: the type takes part in the hash, not just the three
    // values.
    EXPECT_EQ(title.toJson(), price.toJson());
    EXPECT_NE(title.hash(), price.hash());
    EXPECT_EQ(TitleStyle(fields), title);
    EXPECT_EQ(TitleStyle(fields).hash(), title.hash());
    // std::unordered_set goes through std::hash, which has to agree with hash().
    EXPECT_EQ(std::hash<TitleStyle>{}(title), title.hash());
}

TEST(RecordEquality, AnyValuesCompareDeeplyByValue) {
    const auto schedule = [](const char* layout) {
        return ScheduleModel({.gridLayout = Json::parse(layout)});
    };
    const ScheduleModel a = schedule(R"([{"partition_id": "p1", "grid_column_start": 1}])");
    // Keys swapped and 1.0 in place of 1, yet equal. The library's own == on ordered_json compares
    // object entries in order and would find these different, so the record can't rely on it
    // alone.
    const ScheduleModel sameEntries =
        schedule(R"([{"grid_column_start": 1.0, "partition_id": "p1"}])");
    const ScheduleModel otherValue =
        schedule(R"([{"partition_id": "p1", "grid_column_start": 2}])");
    // The same two entries spread over two objects: the list has two elements here against one in
    // a.
    const ScheduleModel otherOrder =
        schedule(R"([{"partition_id": "p1"}, {"grid_column_start": 1}])");
    EXPECT_EQ(a, sameEntries);
    EXPECT_EQ(a.hash(), sameEntries.hash());
    EXPECT_NE(a, otherValue);
    EXPECT_NE(a, otherOrder);
    EXPECT_NE(TemplateContent({.price = "12.5"}), TemplateContent({.price = 12.5}));
    // 0.0 == -0.0 holds although their bits differ, so a hash over the raw bits would break the
    // rule that equal records hash alike.
    EXPECT_EQ(Content({.latitude = 0.0}).hash(), Content({.latitude = -0.0}).hash());
}

TEST(RecordEquality, AChangeDeepInsideAPageMakesItUnequal) {
    const ScheduleResponse page = ScheduleResponse::fromJson(fullPage());
    // The places lie at different depths, from a template's price far down in the lists to a field
    // of softwareUpdate. They must be fields that accept text, because the replacement is a string
    // and reading would otherwise throw.
    for (const char* pointer :
         {"/results/0/contentListDetails/0/contentList/0/template_content/0/price",
          "/results/0/contentListDetails/0/contentList/0/volume_play_range/0/_id",
          "/results/0/grid_layout/1/partition_id", "/nonSyncScheduleIds/1/schedule",
          "/softwareUpdate/version"}) {
        Json changed = fullPage();
        changed[Json::json_pointer(pointer)] = "changed";
        EXPECT_NE(ScheduleResponse::fromJson(changed), page) << pointer;
    }
    // Two pages read separately collapse into one entry, which takes equal hashes as well as ==.
    std::unordered_set<ScheduleResponse> set{page, ScheduleResponse::fromJson(fullPage())};
    EXPECT_EQ(set.size(), 1u);
}

}  // namespace
