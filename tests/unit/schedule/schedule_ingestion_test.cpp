/*
 * Runs server schedules through ScheduleIngestion and checks what ends up in the local database,
 * the download hand-off and the sync notice. Helpers build the server's JSON, models() parses it,
 * and ingest() passes the result to scheduleCollectionFunction. Items that need no download, or
 * whose file is already in the content folder, are read back from the database, while the others
 * arrive at the downloadFilesSequentially hook. The fixture gives each test its own data folder
 * and database and records the hook calls. Later tests run the ingestion repeatedly, make it throw
 * midway or kill the process, to check that a rewrite is applied whole or not at all.
 */
#include "core/schedule/schedule_ingestion.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <nlohmann/json.hpp>

#include "core/backend/content_folder.h"
#include "core/backend/download_manager.h"
#include "core/playback/grid_layout.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"
#include "core/store/sqlite_connection.h"
#include "support/qt_test_app.h"

namespace talvo::test {
namespace {

using Json = nlohmann::ordered_json;

// A key in extra replaces the default of the same name and a new key is appended, so a test states
// just what differs. The stored file name comes from the last path segment of signedUrl without
// its query: item c1 gives c1.bin. A test that wants the file present must write it under that
// name.
Json item(const std::string& id, const std::string& fileType, Json extra = Json::object()) {
    Json json = {{"_id", id},
                 {"name", id + " name"},
                 {"url", "https://cms.example/" + id},
                 {"file_type", fileType},
                 {"file_size", 4},
                 {"duration", 10},
                 {"signedUrl", "https://cdn.example/media/" + id + ".bin?sig=x"}};
    for (auto& [key, value] : extra.items()) {
        json[key] = value;
    }
    return json;
}

// The order of items matters: it is the order in which the partition is expected to play.
struct Partition {
    std::string id;
    std::vector<Json> items;
};

// Each partition is written twice under the same id, once with its content and once as a cell of
// the grid layout. The occurrence goes into _id and comes back as the row's scheduleTimeStamp. The
// default window is one hour long, which the play length checks count on.
Json schedule(const std::string& id, const std::string& occurrence,
              const std::vector<Partition>& partitions, Json extra = Json::object()) {
    Json list = Json::array();
    Json layout = Json::array();
    for (const Partition& p : partitions) {
        list.push_back({{"partitionId", p.id}, {"contentList", p.items}});
        layout.push_back({{"partition_id", p.id},
                          {"grid_column_start", 1},
                          {"grid_column_end", 13},
                          {"grid_row_start", 1},
                          {"grid_row_end", 13}});
    }
    Json json = {{"schedule_id", id},
                 {"schedule_name", id + " name"},
                 {"grid_layout", layout},
                 {"is_cancelled", {{"status", false}}},
                 {"contentListDetails", list},
                 {"start_date_utc", "2024-05-01T10:00:00.000Z"},
                 {"end_date_utc", "2024-05-01T11:00:00.000Z"},
                 {"_id", occurrence}};
    // The replacement is by whole top-level value, not a merge: passing is_cancelled or
    // grid_layout drops the default object or array completely.
    for (auto& [key, value] : extra.items()) {
        json[key] = value;
    }
    return json;
}

// Going through fromJson means that the parsing of the server's field names is tested along with
// the ingestion.
QList<ScheduleModel> models(const std::vector<Json>& schedules) {
    QList<ScheduleModel> list;
    for (const Json& json : schedules) {
        list.append(ScheduleModel::fromJson(json));
    }
    return list;
}

// Keeps the order of the rows, so comparing with a list of ids also checks the playing or hand-off
// order.
QStringList ids(const QList<ContentModel>& rows) {
    QStringList out;
    for (const ContentModel& row : rows) {
        out.append(row.contentId);
    }
    return out;
}

// Ingestion over a fresh data folder, with the hooks recorded.
class IngestionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data folder has to be set before the database is initialized, so that the test works
        // in its temporary folder. A fatal failure in SetUp keeps the test body from running.
        qtApp();
        ASSERT_TRUE(dir.isValid());
        Paths::setDataDir(dir.path());
        db.initializeDatabase();
    }

    // The hooks capture this, so the returned object must not outlive the fixture.
    // sweepContentFolder stays unset here; the test of the sweep builds its own hooks.
    ScheduleIngestion make() {
        ScheduleIngestion::Hooks hooks;
        hooks.scheduleIsolateSyncFunction = [this](const QString& body) {
            syncBodies.append(body);
        };
        hooks.downloadFilesSequentially = [this](const QList<ContentModel>& rows) {
            handedOff.append(rows);
        };
        hooks.reevaluate = [this] { ++reevaluations; };
        // onStatement is looked up at each call, so a test can set it after an earlier ingestion
        // and have just the later statements counted. The check is needed because calling an empty
        // std::function throws.
        hooks.statementWritten = [this] {
            if (onStatement) {
                onStatement();
            }
        };
        return ScheduleIngestion(hooks);
    }

    // Builds a new ScheduleIngestion for each call, so no download queue carries over from one
    // call to the next. A test about the queue has to keep one object from make() instead. The
    // empty second argument means that no sync notice is sent.
    ScheduleIngestion::Result ingest(const std::vector<Json>& schedules) {
        ScheduleIngestion ingestion = make();
        return ingestion.scheduleCollectionFunction(models(schedules), {});
    }

    // The content is filler, since the tests depend on the name and length alone. The file is
    // closed when the function returns, so it is complete on disk before an ingestion looks for
    // it. A failed ASSERT leaves this helper but does not stop the calling test.
    static void writeFile(const QString& name, qint64 size) {
        ContentFolder::ensure();
        QFile file(ContentFolder::localPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }

    QList<ContentModel> partition(const QString& scheduleId, const QString& occurrence,
                                  const QString& partitionId) const {
        return db.queryContentList(scheduleId, occurrence, partitionId);
    }

    qint64 count(const QString& table) const {
        // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers
        // pass fixed names.
        return db.connection()->scalar("SELECT count(*) FROM " + table).toLongLong();
    }

    // Declared before db because members are destroyed in reverse order: the database goes first
    // and the folder is removed after it.
    QTemporaryDir dir;
    LocalDataBase db;
    QStringList syncBodies;
    // One entry for each call of the hook, so a size of 1 means that all waiting rows came in a
    // single batch.
    QList<QList<ContentModel>> handedOff;
    // Counts runs, including those that fail or have no schedules.
    int reevaluations = 0;
    std::function<void()> onStatement;
};

// ---- Row values of every content kind ----

struct KindCase {
    // The server's file_type. Letter case does not matter to the result: image/PNG is stored with
    // the label png.
    const char* fileType;
    // Tells the widgets apart: an address with Weather in it gives WEATHER and one with RSS gives
    // RSSFEED.
    const char* htmlUrl;
    const char* format;  // stored fileFormat
    const char* label;   // stored fileType
    bool atOnce;         // stored at once (else queued for its file)
    // None leaves both the file name and the local path empty, Url puts the item's own url in the
    // local path, and InContentFolder expects the name taken from signedUrl below the content
    // folder.
    enum LocalPath { None, Url, InContentFolder } localPath;
    enum Template { TextForm, JsonText, Empty } templateContent;
    bool htmlStyle;  // the style is stored as JSON text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KindCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.fileType << " / " << c.htmlUrl;
}

class ContentKinds : public IngestionTest, public ::testing::WithParamInterface<KindCase> {};

// Every case gets the same product and style, so the row shows what its kind keeps: the style, for
// example, is expected back for TEMPLATE_HTML_URL and is empty for the other kinds.
TEST_P(ContentKinds, GiveTheRowValuesOfTheirKind) {
    const KindCase& c = GetParam();
    const Json product = {{"_id", "t1"}, {"name", "Tea"}, {"price", 3}};
    const Json style = {{"background_color", "#fff"}, {"title", "Menu"}};
    ingest({schedule("s1", "o1",
                     {{"p1",
                       {item("c1", c.fileType,
                             {{"html_url", c.htmlUrl},
                              {"template_content", Json::array({product})},
                              {"html_style", style}})}}})});

    QList<ContentModel> rows = partition("s1", "o1", "p1");
    // The content folder is empty in this test, so a kind that needs a file cannot be stored yet.
    // Its row must be missing from the database and come through the hook; a kind stored at once
    // must do the reverse.
    if (!c.atOnce) {
        EXPECT_TRUE(rows.isEmpty());
        ASSERT_EQ(handedOff.size(), 1);
        rows = handedOff.first();
    } else {
        EXPECT_TRUE(handedOff.isEmpty());
    }
    ASSERT_EQ(rows.size(), 1);
    const ContentModel& row = rows.first();
    EXPECT_EQ(row.fileFormat, c.format);
    EXPECT_EQ(row.fileType, c.label);
    switch (c.localPath) {
        case KindCase::None:
            EXPECT_EQ(row.fileName, "");
            EXPECT_EQ(row.fileLocalPath, "");
            break;
        case KindCase::Url:
            EXPECT_EQ(row.fileName, "");
            EXPECT_EQ(row.fileLocalPath, "https://cms.example/c1");
            break;
        case KindCase::InContentFolder:
            EXPECT_EQ(row.fileName, "c1.bin");
            // The name is appended directly, so path() has to end with a separator.
            EXPECT_EQ(row.fileLocalPath, ContentFolder::path() + "c1.bin");
            break;
    }
    // Fields that the product lacks are written as null, in a fixed order, and the price stays a
    // number. The comparison is by exact text, so a changed key order fails here too.
    const QString productJson = R"([{"_id":"t1","store_id":null,"product_id":null,"name":"Tea",)"
                                R"("product_image":null,"description":null,"price":3,)"
                                R"("category":null,"offer_price":null,"status":null,)"
                                R"("merchant_id":null,"createdBy":null,"updatedBy":null,)"
                                R"("createdAt":null,"updatedAt":null}])";
    switch (c.templateContent) {
        case KindCase::TextForm:
            EXPECT_TRUE(row.templateContent.startsWith("[TemplateContent(id: t1, "))
                << row.templateContent.toStdString();
            break;
        case KindCase::JsonText:
            EXPECT_EQ(row.templateContent, productJson);
            break;
        case KindCase::Empty:
            EXPECT_EQ(row.templateContent, "");
            break;
    }
    if (c.htmlStyle) {
        EXPECT_EQ(Json::parse(row.htmlStyle.toStdString())["title"], "Menu");
    } else {
        EXPECT_EQ(row.htmlStyle, "");
    }
}

// Some neighbouring cases differ in one respect. template_html_content waits for its file while
// widget_template_html_content is stored at once. application/zip has the format UNKNOWN but is
// still handed over for download, and a widget whose address matches no known name is stored with
// an empty format.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentKinds,
    ::testing::Values(KindCase{"image/PNG", "", "IMAGE", "png", false, KindCase::InContentFolder,
                               KindCase::TextForm, false},
                      KindCase{"image/JPEG", "", "IMAGE", ".jpeg", false, KindCase::InContentFolder,
                               KindCase::TextForm, false},
                      KindCase{"image/jpg", "", "IMAGE", ".jpg", false, KindCase::InContentFolder,
                               KindCase::TextForm, false},
                      KindCase{"video/mp4", "", "VIDEO", "mp4", false, KindCase::InContentFolder,
                               KindCase::TextForm, false},
                      KindCase{"video/MPEG-2", "", "VIDEO", "mpeg-2", false,
                               KindCase::InContentFolder, KindCase::TextForm, false},
                      KindCase{"application/pdf", "", "PDF", "pdf", false,
                               KindCase::InContentFolder, KindCase::TextForm, false},
                      KindCase{"template_html_content", "", "TEMPLATE_HTML_CONTENT", "", false,
                               KindCase::InContentFolder, KindCase::TextForm, false},
                      KindCase{"application/zip", "", "UNKNOWN", "", false,
                               KindCase::InContentFolder, KindCase::TextForm, false},
                      KindCase{"TEMPLATE_HTML_URL", "https://t.example/menu", "TEMPLATE_HTML_URL",
                               "url", true, KindCase::None, KindCase::JsonText, true},
                      KindCase{"url", "", "WEBURL", "url", true, KindCase::Url, KindCase::TextForm,
                               false},
                      KindCase{"youtube", "", "YOUTUBE", "youtube", true, KindCase::Url,
                               KindCase::TextForm, false},
                      // "url" is tested before "youtube".
                      KindCase{"youtube_url", "", "WEBURL", "youtube", true, KindCase::Url,
                               KindCase::TextForm, false},
                      KindCase{"widget", "https://w.example/Weather?x", "WEATHER", "", true,
                               KindCase::None, KindCase::TextForm, false},
                      KindCase{"widget", "https://w.example/clock", "CLOCK", "", true,
                               KindCase::None, KindCase::TextForm, false},
                      KindCase{"widget", "https://w.example/RSS", "RSSFEED", "", true,
                               KindCase::None, KindCase::TextForm, false},
                      KindCase{"widget_template_html_content", "", "TEMPLATE_HTML_CONTENT", "",
                               true, KindCase::None, KindCase::TextForm, false},
                      KindCase{"widget", "https://w.example/other", "", "", true, KindCase::None,
                               KindCase::TextForm, false}));

TEST_F(IngestionTest, CommonFieldsHoldTheServerValuesAsTexts) {
    ingest({schedule(
        "s1", "o1",
        {{"p1",
          {item("c1", "url",
                {{"file_size", 123456},
                 {"duration", 15},
                 {"volume", 80},
                 {"latitude", 0},
                 {"longitude", 12.5},
                 {"transitions", Json::array({"fade", "slide"})},
                 {"volume_play_range",
                  Json::array({{{"start_time", "08:00"}, {"end_time", "09:00"}, {"_id", "v"}}})},
                 {"orientation", "portrait"},
                 {"content_action", "loop"}})}}})});
    const QList<ContentModel> rows = partition("s1", "o1", "p1");
    ASSERT_EQ(rows.size(), 1);
    const ContentModel& row = rows.first();
    EXPECT_EQ(row.contentName, "c1 name");
    EXPECT_EQ(row.scheduleName, "s1 name");
    EXPECT_EQ(row.fileSize, "123456");
    EXPECT_EQ(row.duration, "15");
    EXPECT_EQ(row.volume, "80");
    // Coordinates are written as floating point, so the integer 0 becomes 0.0, while duration and
    // volume keep their integer form.
    EXPECT_EQ(row.latitude, "0.0");
    EXPECT_EQ(row.longitude, "12.5");
    // Two transitions were sent and the first is the one kept.
    EXPECT_EQ(row.transition, "fade");
    EXPECT_EQ(row.volumePlayRange, R"([{"start_time":"08:00","end_time":"09:00","_id":"v"}])");
    EXPECT_EQ(row.orientation, "portrait");
    EXPECT_EQ(row.contentAction, "loop");
    EXPECT_EQ(row.signedUrl, "https://cdn.example/media/c1.bin?sig=x");
    EXPECT_FALSE(row.isSupportContent);
    // Positions count from 0 in the partition's content list.
    EXPECT_EQ(row.position, 0);
}

TEST_F(IngestionTest, ScheduleRowsCarryPlayLengthLayoutAndTheLastSyncValues) {
    const auto synced = Json{{"syncConcept", {{"sync_type", "mirror"}, {"parent_id", "dev-9"}}}};
    // The order of the three schedules matters: just the first has a sync setting, and the second
    // is checked for inheriting it. The second also sends a null layout, and the third ends after
    // 30 seconds.
    ingest({schedule("a", "oa", {}, synced),
            schedule("b", "ob", {}, {{"special", true}, {"grid_layout", nullptr}}),
            schedule("c", "oc", {{"007", {}}, {"12e3", {}}},
                     {{"end_date_utc", "2024-05-01T10:00:30.000Z"}})});

    const QList<ScheduleLocalDbModel> rows = db.retrieveSchedules();
    ASSERT_EQ(rows.size(), 3);
    // The window from 10:00 to 11:00 is 3600 seconds and 56 are added, giving 3656. The third
    // schedule's 30 seconds give 86 in the same way.
    EXPECT_EQ(rows[0].timeDifferenceInSec, "3656");
    EXPECT_EQ(rows[0].syncType, "mirror");
    EXPECT_EQ(rows[0].parentId, "dev-9");
    // Without its own sync setting a schedule carries the last one met.
    EXPECT_EQ(rows[1].syncType, "mirror");
    EXPECT_EQ(rows[1].parentId, "dev-9");
    EXPECT_TRUE(rows[1].isSpecial);
    // A null layout is stored as the JSON text null, not as an empty string.
    EXPECT_EQ(rows[1].dynamicLayout, "null");
    EXPECT_EQ(rows[2].timeDifferenceInSec, "86");
    EXPECT_FALSE(rows[2].isSpecial);
    EXPECT_FALSE(rows[2].isCancelled);
    EXPECT_FALSE(rows[2].isResume);
    EXPECT_EQ(rows[2].scheduleTimeStamp, "oc");
    EXPECT_EQ(rows[2].startDateUTC, "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(rows[2].contentLength, "");
}

TEST_F(IngestionTest, TheLayoutIsStoredAsJsonSoPartitionIdsKeepTheirText) {
    // These ids would change if they were read as numbers or booleans: 007 would become 7 and 12e3
    // would become 12000. As quoted JSON strings they survive both the storing and
    // GridLayout::parse.
    ingest({schedule("s1", "o1", {{"007", {}}, {"12e3", {}}, {"true", {}}})});
    const QString layout = db.retrieveSchedules().first().dynamicLayout;
    EXPECT_EQ(Json::parse(layout.toStdString())[0]["partition_id"], "007");
    QStringList partitionIds;
    for (const PartitionEntry& entry : GridLayout::parse(layout)) {
        partitionIds.append(entry.partitionId);
    }
    EXPECT_EQ(partitionIds, QStringList({"007", "12e3", "true"}));
}

TEST_F(IngestionTest, CancelledAndIncompleteSchedulesAndItemsAreLeftOut) {
    // This address ends in a slash, so there is no last path segment to name the file by, and the
    // item has to be dropped.
    const Json noSegment = item("bad", "image/png", {{"signedUrl", "https://cdn.example/"}});
    Json noId = item("x", "url");
    noId.erase("_id");
    // Without a start time the whole schedule is skipped, but the run goes on with the ones after
    // it.
    Json incomplete = schedule("late", "ol", {});
    incomplete.erase("start_date_utc");
    ingest({schedule("gone", "og", {{"p1", {item("c1", "url")}}},
                     {{"is_cancelled", {{"status", true}}}}),
            incomplete, schedule("s1", "o1", {{"p1", {noSegment, noId, item("ok", "url")}}})});
    const QList<ScheduleLocalDbModel> rows = db.retrieveSchedules();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().scheduleId, "s1");
    EXPECT_EQ(ids(partition("s1", "o1", "p1")), QStringList({"ok"}));
    // The content of a cancelled schedule is left out together with its schedule row.
    EXPECT_TRUE(db.singleContent("c1").isEmpty());
    // The image without a file name must not reach the download queue either.
    EXPECT_TRUE(handedOff.isEmpty());
}

// ---- Files on disk, the queue and the hand-off ----

// A file in place is whole (downloads are renamed into place only then), whatever its length
// against the described size: it is neither deleted nor fetched again.
TEST_F(IngestionTest, AFilePresentIsStoredAtOnceWhateverItsLength) {
    // The items are described as 4 bytes long, so these files are equal, shorter and longer. The
    // fourth item has no file and is the one expected in the hand-off.
    writeFile("whole.bin", 4);
    writeFile("short.bin", 3);
    writeFile("long.bin", 5);
    ingest({schedule("s1", "o1",
                     {{"p1",
                       {item("whole", "image/png"), item("short", "image/png"),
                        item("long", "image/png"), item("missing", "image/png")}}})});
    EXPECT_EQ(ids(partition("s1", "o1", "p1")), QStringList({"whole", "short", "long"}));
    EXPECT_TRUE(QFile::exists(ContentFolder::localPath("short.bin")));
    ASSERT_EQ(handedOff.size(), 1);
    EXPECT_EQ(ids(handedOff.first()), QStringList({"missing"}));
}

// Files of the content folder that no row of the new timetable needs go after each rewrite, and
// so do partial files left by an earlier run.
TEST_F(IngestionTest, AfterEachRewriteTheContentFolderKeepsOnlyWhatTheTimetableNeeds) {
    // The sweep needs just the database here, to learn which files the stored rows use.
    DownloadManager::Services services;
    services.localDb = &db;
    DownloadManager manager(services);
    // The hook refers to manager, which is declared earlier and so outlives each ingestion. The
    // other hooks stay unset; the files of a and b are already in place, so there is nothing to
    // download.
    const auto ingestAndSweep = [&](const std::vector<Json>& schedules) {
        ScheduleIngestion::Hooks hooks;
        hooks.sweepContentFolder = [&] { manager.sweepContentFolder(); };
        ScheduleIngestion ingestion(hooks);
        ingestion.scheduleCollectionFunction(models(schedules), {});
    };
    // Lists plain files sorted by name, so the folder for partial files does not show up in the
    // comparison.
    const auto folder = [] { return QDir(Paths::contentDir()).entryList(QDir::Files); };
    for (const char* name : {"a.bin", "b.bin", "old.bin"}) {
        writeFile(name, 4);
    }
    QDir().mkpath(ContentFolder::partialPath());
    QFile leftover(ContentFolder::partialPath() + "c.bin");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    // Rows of both schedules count as needing their files, so a.bin and b.bin stay and old.bin
    // goes. The second run drops s2, and b.bin goes with it.
    ingestAndSweep({schedule("s1", "o1", {{"p1", {item("a", "image/png"), item("w", "url")}}}),
                    schedule("s2", "o2", {{"p1", {item("b", "video/mp4")}}})});
    EXPECT_EQ(folder(), QStringList({"a.bin", "b.bin"}));
    EXPECT_TRUE(QDir(ContentFolder::partialPath()).isEmpty());

    ingestAndSweep({schedule("s1", "o1", {{"p1", {item("a", "image/png")}}})});
    EXPECT_EQ(folder(), QStringList({"a.bin"}));
}

TEST_F(IngestionTest, ASharedFileHandsEveryRowOverAndAllPlayOnceItArrives) {
    // One file in two partitions and in two occurrences of the schedule.
    const Json shared = item("c1", "image/png", {{"signedUrl", "https://cdn.example/x/a.png"}});
    ingest({schedule("s1", "o1", {{"left", {shared}}, {"right", {item("w", "url"), shared}}}),
            schedule("s1", "o2", {{"left", {shared}}})});
    ASSERT_EQ(handedOff.size(), 1);
    const QList<ContentModel> rows = handedOff.first();
    QStringList keys;
    for (const ContentModel& row : rows) {
        keys.append(row.partitionId + "@" + row.scheduleTimeStamp);
    }
    // All three rows have the same content id, so they follow the order of the timetable. The item
    // w is missing because a url is stored at once.
    EXPECT_EQ(keys, QStringList({"left@o1", "right@o1", "left@o2"}));

    // The download manager fetches the file once and stores every row when it is there.
    DownloadManager::Services services;
    services.localDb = &db;
    QStringList announced;
    services.getContentPlayFunction = [&](const QString& id, const QString&, const QString& p,
                                          const QString&, const QString& stamp, const QString&) {
        announced.append(id + "/" + p + "@" + stamp);
    };
    DownloadManager manager(services);
    bool done = false;
    manager.downloadFilesSequentially(rows, "", [&] { done = true; });
    // The total counts files, not rows: three rows share a.png.
    EXPECT_EQ(manager.downloadTotal(), 1);
    writeFile("a.png", 4);  // arrives (fetched by another batch) before the batch looks again
    ASSERT_TRUE(waitFor([&] { return done; }));

    EXPECT_EQ(announced, QStringList({"c1/left@o1", "c1/right@o1", "c1/left@o2"}));
    EXPECT_EQ(ids(partition("s1", "o1", "left")), QStringList({"c1"}));
    // w was stored during the ingestion and c1 after its file arrived, yet both come back in list
    // order.
    EXPECT_EQ(ids(partition("s1", "o1", "right")), QStringList({"w", "c1"}));
    EXPECT_EQ(ids(partition("s1", "o2", "left")), QStringList({"c1"}));
}

TEST_F(IngestionTest, APartitionPlaysInListOrderWithPresentAndMissingFiles) {
    writeFile("b.bin", 4);
    // The list order d, b, w, a differs from the order by id, so a result sorted by id would be
    // noticed. Just b has its file and w needs none.
    ingest({schedule("s1", "o1",
                     {{"p1",
                       {item("d", "image/png"), item("b", "image/png"), item("w", "url"),
                        item("a", "video/mp4")}}})});
    // Before the downloads: what can play, in list order.
    EXPECT_EQ(ids(partition("s1", "o1", "p1")), QStringList({"b", "w"}));
    ASSERT_EQ(handedOff.size(), 1);
    // Handed over in content-id order ...
    EXPECT_EQ(ids(handedOff.first()), QStringList({"a", "d"}));
    // ... and stored as the files arrive: the list order still holds.
    for (const ContentModel& row : handedOff.first()) {
        // Writing a before d must not change the playing order: each row carries its position from
        // the list, 0 for d and 3 for a.
        db.insertContent(row);
    }
    EXPECT_EQ(ids(partition("s1", "o1", "p1")), QStringList({"d", "b", "w", "a"}));
    // A row replaced later (a content update) keeps its place too.
    db.insertContent(partition("s1", "o1", "p1").first());
    EXPECT_EQ(ids(partition("s1", "o1", "p1")), QStringList({"d", "b", "w", "a"}));
}

TEST_F(IngestionTest, TheQueueOfAnEarlierRunIsMergedByWholeRowKey) {
    // One object is kept for all runs, because the queue lives in it; ingest() would start with an
    // empty queue each time.
    ScheduleIngestion ingestion = make();
    const auto run = [&](const std::vector<Json>& schedules) {
        return ingestion.scheduleCollectionFunction(models(schedules), {});
    };
    run({schedule("s1", "o1", {{"p1", {item("c1", "image/png")}}})});
    // A command's ingestion does not empty the queue: the same row comes again, with another
    // partition of the same item and another item.
    Json moved = item("c1", "image/png", {{"signedUrl", "https://cdn.example/new/c1.bin"}});
    const auto result = run(
        {schedule("s1", "o1",
                  {{"p1", {moved}}, {"p2", {item("c1", "image/png"), item("b0", "image/png")}}})});
    QStringList keys;
    for (const ContentModel& row : result.handedOff) {
        keys.append(row.contentId + "/" + row.partitionId);
    }
    // The row queued by the first run has the same key as c1/p1 of the second, so three rows come
    // out rather than four. They are sorted by content id and then by partition.
    EXPECT_EQ(keys, QStringList({"b0/p2", "c1/p1", "c1/p2"}));
    // The latest row of a key wins.
    EXPECT_EQ(result.handedOff.at(1).signedUrl, "https://cdn.example/new/c1.bin");

    // Without this call the image rows queued earlier would be handed over again, although the
    // next timetable holds just a url.
    ingestion.clearDownloadQueue();
    EXPECT_TRUE(run({schedule("s1", "o1", {{"p1", {item("w", "url")}}})}).handedOff.isEmpty());
}

// ---- Runs, the notice and the runner ----

TEST_F(IngestionTest, TwiceWithTheSameSchedulesGivesTheSameTimetable) {
    // These kinds are stored at once, so the tables are complete after each run without a
    // download.
    const std::vector<Json> schedules = {
        schedule("s1", "o1", {{"p1", {item("w1", "url"), item("w2", "youtube")}}}),
        schedule("s2", "o2", {{"p1", {item("w3", "url")}}})};
    ingest(schedules);
    // The fixed sort order makes the two snapshots comparable however the rows were written.
    const auto before = db.connection()->query("SELECT * FROM contTable ORDER BY contentId");
    const QList<ScheduleLocalDbModel> schedulesBefore = db.retrieveSchedules();
    ingest(schedules);
    EXPECT_EQ(db.connection()->query("SELECT * FROM contTable ORDER BY contentId"), before);
    EXPECT_EQ(db.retrieveSchedules(), schedulesBefore);
    // There is one row for each schedule's partition; the second run must not add two more.
    EXPECT_EQ(count("contListTable"), 2);
    EXPECT_EQ(reevaluations, 2);
}

TEST_F(IngestionTest, TwiceWithChangedSchedulesKeepsOnlyTheNewTimetable) {
    ingest({schedule("s1", "o1", {{"p1", {item("w1", "url")}}}),
            schedule("s2", "o2", {{"p1", {item("w2", "url")}}})});
    // Changes three things at once: s1 is gone, s2 has a new name, and w3 is placed before w2,
    // which was there already.
    ingest({schedule("s2", "o2", {{"p1", {item("w3", "url"), item("w2", "url")}}},
                     {{"schedule_name", "renamed"}})});
    const QList<ScheduleLocalDbModel> rows = db.retrieveSchedules();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().scheduleName, "renamed");
    EXPECT_EQ(ids(partition("s2", "o2", "p1")), QStringList({"w3", "w2"}));
    EXPECT_TRUE(db.singleContent("w1").isEmpty());
    // Partition rows are not cleared by a run.
    EXPECT_EQ(count("contListTable"), 2);
}

TEST_F(IngestionTest, TheSyncNoticeListsTheIdsAsJson) {
    ScheduleIngestion ingestion = make();
    // With no unconfirmed ids no notice is sent, but the runner is still asked to choose again,
    // hence the two reevaluations counted at the end.
    ingestion.scheduleCollectionFunction({}, {});
    EXPECT_TRUE(syncBodies.isEmpty());
    const QList<NonSyncScheduleIds> unconfirmed = {
        NonSyncScheduleIds(NonSyncScheduleIds::Fields{"a"}),
        NonSyncScheduleIds(NonSyncScheduleIds::Fields{"b"})};
    ingestion.scheduleCollectionFunction({}, unconfirmed);
    EXPECT_EQ(syncBodies, QStringList({R"({"scheduleIds":["a","b"]})"}));
    // An id is data, not JSON text.
    EXPECT_EQ(ScheduleIngestion::syncBody({NonSyncScheduleIds({R"(x","y)"})}),
              R"({"scheduleIds":["x\",\"y"]})");
    EXPECT_EQ(reevaluations, 2);
}

TEST_F(IngestionTest, AFailureInTheMiddleRollsTheWholeRewriteBack) {
    ingest({schedule("old", "o0", {{"p1", {item("w0", "url")}}})});
    int statements = 0;
    // Set after the first ingestion, so the count covers the second one alone. The exception
    // leaves the hook in the middle of the rewrite, when there are already changes to undo.
    onStatement = [&] {
        if (++statements == 4) {
            throw std::runtime_error("disk gone");
        }
    };
    const auto result = ingest({schedule("new", "o1", {{"p1", {item("w1", "url")}}}),
                                schedule("new2", "o2", {{"p1", {item("w2", "url")}}})});
    // The exception does not reach the caller; the failure is reported through ok.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(ids(partition("old", "o0", "p1")), QStringList({"w0"}));
    ASSERT_EQ(db.retrieveSchedules().size(), 1);
    EXPECT_EQ(db.retrieveSchedules().first().scheduleId, "old");
    EXPECT_TRUE(db.singleContent("w1").isEmpty());
    // The runner still chooses (on the previous timetable).
    EXPECT_EQ(reevaluations, 2);
}

TEST_F(IngestionTest, AKilledProcessLeavesThePreviousTimetableWhole) {
    ingest({schedule("old", "o0", {{"p1", {item("w0", "url"), item("w1", "url")}}})});
    // Taken before the fork, as the exact content that must still be there after the kill.
    const auto before = db.connection()->query("SELECT * FROM contTable ORDER BY contentId");
    // A SQLite connection must not be carried across a fork. Assigning a new object lets go of the
    // old connection, and the parent opens the database again once the child is gone.
    db = LocalDataBase();  // the child must not inherit an open connection

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed outright after the old rows are deleted and some new ones are written.
        int statements = 0;
        // This sets the child's copy of the hook; the parent's stays unset. SIGKILL cannot be
        // caught, so no destructor and no rollback runs in the child, and the database is left as
        // a sudden stop leaves it.
        onStatement = [&] {
            if (++statements == 5) {
                ::kill(::getpid(), SIGKILL);
            }
        };
        // If the rewrite ended before the fifth statement, the _exit below would end the child
        // without running the fixture's cleanup, which would remove the folder the parent still
        // uses. The check for a signal then fails in the parent.
        ingest({schedule("new", "o1", {{"p1", {item("n1", "url"), item("n2", "url")}}}),
                schedule("new2", "o2", {{"p1", {item("n3", "url")}}})});
        ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Opening the database again is the recovery under test: SQLite discards what the killed
    // transaction had not committed.
    db.initializeDatabase();
    ASSERT_EQ(db.retrieveSchedules().size(), 1);
    EXPECT_EQ(db.retrieveSchedules().first().scheduleId, "old");
    EXPECT_EQ(db.connection()->query("SELECT * FROM contTable ORDER BY contentId"), before);
    EXPECT_TRUE(db.singleContent("n1").isEmpty());
}

}  // namespace
}  // namespace talvo::test
