/*
 * Sends content updates, deletions and schedule cancellations through the controller and checks
 * what they leave in the database, in the content folder and on the screen. An update rewrites the
 * stored rows; an item with a file is announced only after its download from the local server,
 * other items without one. The fixture's file maps are shared with the server's handler, so both
 * sides lock filesMutex. Simulated time moves only when a test advances the world, and settle()
 * comes before a test reads notices that need no download.
 */
#include "core/schedule/content_changes.h"

#include <gtest/gtest.h>

#ifdef TALVO_HAVE_HTTPLIB

#include <QDir>
#include <QFile>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/backend/content_folder.h"
#include "core/backend/download_manager.h"
#include "core/runtime/tls.h"
#include "core/schedule/schedule_ingestion.h"
#include "core/startup/paths.h"
#include "schedule_scenario_support.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/schedule_world.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The schedule "s1" on screen since 10:00 with its partitions p1 and p2; "s2" is stored but not
// playing. Every change goes through the controller, as a remote command would; files come from
// an HTTPS file server.
class ContentChangesTest : public ::testing::Test {
  protected:
    // One minute before s1 begins, so that SetUp sees the schedule start through the passing of
    // time.
    ContentChangesTest() : world(t("09:59:00")) {}

    void SetUp() override {
        // Downloads come from a server whose certificate the test CA issued; without this root the
        // handshake would fail.
        tls::setExtraCaFile(TestCa::shared().caFile());
        server.onPattern("GET", "/files/(.+)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                             // The handler runs on a thread of the server, while the test fills
                             // the maps on its own.
                             std::lock_guard lock(filesMutex);
                             // The key is what follows the last slash. For /files/a.png?sig=2
                             // httplib keeps the query apart from the path, so the lookup is for
                             // "a.png".
                             const auto found =
                                 files.find(request.path.substr(request.path.rfind('/') + 1));
                             if (found == files.end()) {
                                 response.status = 404;
                                 return;
                             }
                             // Counts only requests that were answered with bytes; a 404 has
                             // returned before this.
                             ++fetched[found->first];
                             response.set_content(found->second, "application/octet-stream");
                         });
        server.start();
        world.store(scheduleRow("s1", t("10:00:00"), t("12:00:00")));
        world.store(scheduleRow("s2", t("13:00:00"), t("14:00:00")));
        world.startPlayer();
        world.advanceTo(t("10:00:01"));
        ASSERT_EQ(world.plays().size(), 1u) << world.describePlays().toStdString();
        ASSERT_EQ(world.controller->scheduleModel.scheduleId, "s1");
        // Drops the events of the start, so that the tests see only what they cause themselves.
        // This is why the cancellation tests expect 0 plays although s1 was started here.
        world.screen.clear();
    }

    void TearDown() override {
        // Stopped here and not left to the destructors: the mutex and the maps are declared after
        // the server, so they are destroyed before it, and a late request would use them.
        server.stop();
        tls::setExtraCaFile(QString());
    }

    void serve(const std::string& name, const std::string& bytes) {
        std::lock_guard lock(filesMutex);
        files[name] = bytes;
    }
    int fetches(const std::string& name) {
        std::lock_guard lock(filesMutex);
        // A name that was never served gets a new entry of 0, so asking for it is harmless and
        // returns 0.
        return fetched[name];
    }
    // The query makes the address differ from the plain file name: new.png?sig=2 must still be
    // stored as new.png.
    std::string signedUrl(const std::string& name) const {
        return server.baseUrl().toStdString() + "/files/" + name + "?sig=2";
    }
    static std::string contentOf(const QString& name) {
        QFile file(ContentFolder::localPath(name));
        // The marker keeps a file that is absent or cannot be opened apart from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<none>";
    }
    // Runs until the download batches have ended and at least `count` notices have come.
    void waitForNotices(qsizetype count) {
        // Both conditions are needed, since notices can be complete while a batch for an item not
        // on screen still runs. More notices than `count` also end the wait, so callers compare
        // the exact list. A failed assertion leaves only this helper; the test itself goes on.
        ASSERT_TRUE(waitFor([&] {
            world.settle();
            return notices().size() >= count &&
                   world.controller->downloadManager().runningBatches() == 0;
        })) << notices().join(' ').toStdString();
    }

    // A content row of schedule `scheduleId` as ingestion stores it.
    ContentModel row(const QString& contentId, const QString& scheduleId,
                     const QString& partitionId, const QString& format = "IMAGE",
                     const QString& fileName = "a.png") const {
        ContentModel r;
        r.contentId = contentId;
        r.scheduleId = scheduleId;
        // Differs from schedule to schedule, so rows of the same item in s1 and s2 belong to
        // different occurrences.
        r.scheduleTimeStamp = scheduleId + "-occurrence";
        r.partitionId = partitionId;
        r.fileFormat = format;
        r.fileName = fileName;
        // Items without a file, such as web pages and templates, start with an empty local path.
        r.fileLocalPath = fileName.isEmpty() ? QString() : ContentFolder::localPath(fileName);
        r.duration = "10";
        return r;
    }

    void storeInTwoPartitions(const QString& contentId, const QString& format,
                              const QString& fileName) {
        // Writes three rows, not two: p1 and p2 of s1, which is on screen, and p1 of s2, which is
        // not. Updates and deletions have to reach all three, yet only the first two may be
        // announced, so the tests expect two notices.
        world.db.insertContent(row(contentId, "s1", "p1", format, fileName));
        world.db.insertContent(row(contentId, "s1", "p2", format, fileName));
        world.db.insertContent(row(contentId, "s2", "p1", format, fileName));
    }

    static void writeFile(const QString& name, const QByteArray& bytes = "data") {
        // QFile creates a file but not its directory, so the content folder has to be there first.
        ContentFolder::ensure();
        QFile file(ContentFolder::localPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The content-change notices that reached the screen.
    QStringList notices() const {
        QStringList out;
        for (const auto& event : world.screen) {
            // Keeps the order of arrival, so comparing with a list also checks that p1 is told
            // before p2.
            if (event.kind == ScheduleWorld::ScreenEvent::Update) {
                out.append(event.payload);
            }
        }
        return out;
    }
    bool finished() const {
        // Looks at all events since SetUp cleared the list, so one Finish at any earlier moment of
        // the test is enough.
        for (const auto& event : world.screen) {
            if (event.kind == ScheduleWorld::ScreenEvent::Finish) {
                return true;
            }
        }
        return false;
    }

    ScheduleWorld world;
    HttpsFakeServer server;
    std::mutex filesMutex;
    std::map<std::string, std::string> files;
    std::map<std::string, int> fetched;
};

// ---- Content update ----

TEST_F(ContentChangesTest, ATemplateUpdateAnnouncesEveryPartitionOnScreen) {
    storeInTwoPartitions("c1", "TEMPLATE_HTML_URL", "");
    world.controller->updateContent(
        {{"content_id", "c1"},
         {"file_type", "TEMPLATE_HTML_URL"},
         {"url", "https://t.example/menu"},
         {"html_url", "https://t.example/menu.html"},
         {"html_style", {{"title", "Menu"}}},
         {"template_content", Json::array({{{"_id", "t1"}, {"name", "Tea"}}})},
         {"duration", 20}});
    world.settle();

    // A notice joins the item, the action, the partition and the format with "~". The row in s2
    // brings no third notice.
    EXPECT_EQ(notices(), QStringList({"update_schedule~c1~update~p1~TEMPLATE_HTML_URL",
                                      "update_schedule~c1~update~p2~TEMPLATE_HTML_URL"}));
    // The loop covers the row of s2 too: a schedule that is not playing must show the new content
    // when its turn comes.
    for (const ContentModel& stored : world.db.singleContent("c1")) {
        EXPECT_EQ(stored.htmlStyle, R"({"title":"Menu"})");
        EXPECT_TRUE(stored.templateContent.startsWith(R"([{"_id":"t1")"));
        EXPECT_EQ(stored.htmlUrl, "https://t.example/menu.html");
        // The payload gives the number 20; the row holds it as text.
        EXPECT_EQ(stored.duration, "20");
        EXPECT_EQ(stored.fileLocalPath, "");
    }
}

TEST_F(ContentChangesTest, AWebItemIsAnnouncedAtOnce) {
    storeInTwoPartitions("web", "WEBURL", "");
    // The payload says "url", while the notices carry WEBURL, the format used in the rows.
    world.controller->updateContent(
        {{"content_id", "web"}, {"file_type", "url"}, {"url", "https://new.example/"}});
    world.settle();
    EXPECT_EQ(notices(), QStringList({"update_schedule~web~update~p1~WEBURL",
                                      "update_schedule~web~update~p2~WEBURL"}));
    // A web item has no file, so its address takes the place of the local path. The deletion test
    // further down builds on this.
    EXPECT_EQ(world.db.singleContent("web").first().fileLocalPath, "https://new.example/");
}

// A file re-uploaded under its old name: the one present is not taken for the new one.
TEST_F(ContentChangesTest, AFileUnderTheSameNameIsFetchedAgainAndThenAnnounced) {
    // Uses the same name as the served file, with other bytes, so the content shows which of the
    // two is in the folder.
    writeFile("a.png", "the old picture");
    storeInTwoPartitions("img", "IMAGE", "a.png");
    serve("a.png", "the new picture");
    world.controller->updateContent({{"content_id", "img"},
                                     {"file_type", "image/png"},
                                     {"signed_url", signedUrl("a.png")},
                                     {"duration", nullptr}});
    world.settle();
    EXPECT_TRUE(notices().isEmpty()) << "announced before the new file is there";
    waitForNotices(2);

    // Three rows name the file, yet it is fetched once.
    EXPECT_EQ(fetches("a.png"), 1);
    EXPECT_EQ(contentOf("a.png"), "the new picture");
    EXPECT_EQ(notices(), QStringList({"update_schedule~img~update~p1~IMAGE",
                                      "update_schedule~img~update~p2~IMAGE"}));
    // The payload's null duration is stored as the text "null", and the volume it leaves out as
    // "0".
    EXPECT_EQ(world.db.singleContent("img").first().duration, "null");
    EXPECT_EQ(world.db.singleContent("img").first().volume, "0");
    // A finished download must leave nothing behind in the folder for partial files.
    EXPECT_TRUE(QDir(ContentFolder::partialPath()).isEmpty());
}

TEST_F(ContentChangesTest, ANewFileReplacesTheOldAndEveryRowIsAnnouncedAfterItArrives) {
    writeFile("old.png");
    storeInTwoPartitions("img", "IMAGE", "old.png");
    serve("new.png", "new bytes");
    // When this call returns, all three rows name new.png and the old file is gone, though the new
    // one may still be on its way. The check that follows therefore needs no settle().
    world.controller->updateContent(
        {{"content_id", "img"}, {"file_type", "image/png"}, {"signed_url", signedUrl("new.png")}});
    // No stored row needs the old file any more.
    EXPECT_FALSE(QFile::exists(ContentFolder::localPath("old.png")));
    waitForNotices(2);
    EXPECT_EQ(notices(), QStringList({"update_schedule~img~update~p1~IMAGE",
                                      "update_schedule~img~update~p2~IMAGE"}));
    EXPECT_EQ(contentOf("new.png"), "new bytes");
    for (const ContentModel& stored : world.db.singleContent("img")) {
        EXPECT_EQ(stored.fileName, "new.png");
        EXPECT_EQ(stored.fileLocalPath, ContentFolder::localPath("new.png"));
    }
}

// Another item (in another schedule) still shows the old file: it stays until nothing uses it.
TEST_F(ContentChangesTest, TheOldFileStaysWhileAnotherRowStillUsesIt) {
    writeFile("shared.png");
    storeInTwoPartitions("img", "IMAGE", "shared.png");
    // This row belongs to another item in a schedule that is not playing, and it alone will keep
    // shared.png in use after the first update.
    world.db.insertContent(row("other", "s2", "p1", "IMAGE", "shared.png"));
    serve("new.png", "new bytes");
    serve("newer.png", "newer bytes");

    world.controller->updateContent(
        {{"content_id", "img"}, {"file_type", "image/png"}, {"signed_url", signedUrl("new.png")}});
    EXPECT_TRUE(QFile::exists(ContentFolder::localPath("shared.png")));
    // Moves the last row away from shared.png, so this time the file has to go.
    world.controller->updateContent({{"content_id", "other"},
                                     {"file_type", "image/png"},
                                     {"signed_url", signedUrl("newer.png")}});
    EXPECT_FALSE(QFile::exists(ContentFolder::localPath("shared.png")));
    // Only the two rows of "img" in s1 are announced, as "other" sits in s2. The arrival of
    // newer.png is covered by the wait for running batches, not by a notice.
    waitForNotices(2);
    EXPECT_EQ(contentOf("new.png"), "new bytes");
    EXPECT_EQ(contentOf("newer.png"), "newer bytes");
}

// Whatever a web item's address names (it is stored as its local path), turning the item into a
// file item deletes nothing outside the content folder; a link in the folder goes, not what it
// points to.
TEST_F(ContentChangesTest, OnlyFilesOfTheContentFolderAreEverDeleted) {
    ContentFolder::ensure();
    const QString keyFile = Paths::keyDir() + "/player.key";
    // Fills files that belong to the player itself with known bytes, so that the end of the test
    // can tell a deleted or rewritten file from an untouched one.
    for (const QString& path : {Paths::settingsFile(), keyFile, Paths::identityFile(),
                                Paths::updateDir() + "/talvo.apk"}) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("precious");
    }
    // Creates link.png inside the content folder, pointing at the settings file outside it.
    // Deleting through the link would destroy the settings.
    ASSERT_TRUE(QFile::link(Paths::settingsFile(), ContentFolder::localPath("link.png")));
    world.db.insertContent(row("linked", "s1", "p1", "IMAGE", "link.png"));
    serve("new.png", "new bytes");

    // The database is the one in use, so it is not overwritten with test bytes; at the end its
    // existence and a query are checked instead.
    const QString database = LocalDataBase::defaultFilePath();
    const QStringList targets = {Paths::settingsFile(),
                                 database,
                                 keyFile,
                                 ContentFolder::path() + "../settings.json",
                                 "file://" + Paths::identityFile(),
                                 Paths::updateDir() + "/talvo.apk"};
    int item = 0;
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        // Each target gets an item of its own, web1 to web6, so no row is left over from the round
        // before.
        const std::string id = "web" + std::to_string(++item);
        world.db.insertContent(row(QString::fromStdString(id), "s1", "p1", "WEBURL", ""));
        // The first of two updates stores the target as the item's local path. The second turns
        // the item into an image, which makes that path the old file to be cleared away.
        world.controller->updateContent(
            {{"content_id", id}, {"file_type", "url"}, {"url", target.toStdString()}});
        // Without this check the test could pass for the wrong reason: if the address were not
        // stored, the second update would have nothing to delete.
        ASSERT_EQ(world.db.singleContent(QString::fromStdString(id)).first().fileLocalPath, target);
        world.controller->updateContent(
            {{"content_id", id}, {"file_type", "image/png"}, {"signed_url", signedUrl("new.png")}});
    }
    world.controller->updateContent({{"content_id", "linked"},
                                     {"file_type", "image/png"},
                                     {"signed_url", signedUrl("new.png")}});
    // One notice is enough here, because the wait also lasts until no download batch is running,
    // and the files are checked after that.
    waitForNotices(1);

    for (const QString& path : {Paths::settingsFile(), keyFile, Paths::identityFile(),
                                Paths::updateDir() + "/talvo.apk"}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(file.readAll(), "precious") << path.toStdString();
    }
    EXPECT_TRUE(QFile::exists(database));
    EXPECT_EQ(world.db.singleContent("linked").size(), 1);  // the database still works
    // Asks about the link itself. QFile::exists() follows links, so it would also say no for a
    // link whose target had vanished.
    EXPECT_FALSE(QFileInfo(ContentFolder::localPath("link.png")).isSymLink());
}

TEST_F(ContentChangesTest, AnItemOfASchedulePlayingNowhereIsNotAnnounced) {
    world.db.insertContent(row("other", "s2", "p1", "WEBURL", ""));
    world.controller->updateContent({{"content_id", "other"}, {"file_type", "url"}});
    world.settle();
    EXPECT_TRUE(notices().isEmpty());
    EXPECT_EQ(world.db.singleContent("other").first().url, "");
}

struct BadPayload {
    const char* name;
    Json payload;
};

// Needs neither the world nor the server: the payload is parsed by a static function, so the plain
// gtest base is enough.
class RefusedUpdate : public ::testing::TestWithParam<BadPayload> {};

TEST_P(RefusedUpdate, IsRefusedBeforeAnythingIsWritten) {
    // The exception comes from parsing alone, before a database is involved. Given such a payload,
    // the controller leaves the rows as they are, which ARefusedUpdateLeavesTheRowsAsTheyWere
    // checks.
    EXPECT_THROW(ContentChanges::ContentUpdate::fromPayload(GetParam().payload),
                 ContentUpdateError);
}

// Apart from the one that is no object, each payload has the fields needed to get as far as its
// own mistake. TemplateListNotAList, for example, carries an html_style, since without one it
// would be refused for the same reason as TemplateWithoutStyle.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RefusedUpdate,
    ::testing::Values(BadPayload{"NoContentId", {{"file_type", "url"}}},
                      BadPayload{"NoFileType", {{"content_id", "c"}}},
                      BadPayload{"NullUrl",
                                 {{"content_id", "c"}, {"file_type", "url"}, {"url", nullptr}}},
                      BadPayload{"NumberSignedUrl",
                                 {{"content_id", "c"}, {"file_type", "png"}, {"signed_url", 5}}},
                      BadPayload{"TemplateWithoutStyle",
                                 {{"content_id", "c"}, {"file_type", "TEMPLATE_HTML_URL"}}},
                      BadPayload{"TemplateListNotAList",
                                 {{"content_id", "c"},
                                  {"file_type", "TEMPLATE_HTML_URL"},
                                  {"html_style", Json::object()},
                                  {"template_content", "x"}}},
                      BadPayload{"NotAnObject", Json::array()}),
    [](const ::testing::TestParamInfo<BadPayload>& param) {
        return std::string(param.param.name);
    });

TEST_F(ContentChangesTest, ARefusedUpdateLeavesTheRowsAsTheyWere) {
    storeInTwoPartitions("t", "TEMPLATE_HTML_URL", "");
    // Whole rows are compared later, so a change to any field that their equality covers would
    // show, in s2 as well as in s1.
    const QList<ContentModel> before = world.db.singleContent("t");
    // Without its style, and with a file address that names no file.
    world.controller->updateContent({{"content_id", "t"}, {"file_type", "TEMPLATE_HTML_URL"}});
    // The address ends in a slash, so nothing follows that could serve as a file name.
    world.controller->updateContent(
        {{"content_id", "t"}, {"file_type", "png"}, {"signed_url", "https://cdn.example/"}});
    world.settle();
    EXPECT_EQ(world.db.singleContent("t"), before);
    EXPECT_TRUE(notices().isEmpty());
}

// ---- Deletion ----

TEST_F(ContentChangesTest, DeletingAnItemOnScreenTellsEveryPartitionThatHeldIt) {
    writeFile("a.png");
    storeInTwoPartitions("img", "IMAGE", "a.png");
    world.controller->deleteContent("img");
    world.settle();
    EXPECT_EQ(notices(), QStringList({"update_schedule~img~delete~p1~IMAGE",
                                      "update_schedule~img~delete~p2~IMAGE"}));
    // The row in s2 goes as well, although that schedule is not playing, because the item is also
    // on screen in s1.
    EXPECT_TRUE(world.db.singleContent("img").isEmpty());
    // Deleting an item removes its rows but not its file. An update differs: it clears away an old
    // file that no row uses any more.
    EXPECT_TRUE(QFile::exists(ContentFolder::localPath("a.png")));
}

TEST_F(ContentChangesTest, DeletingAnItemNotOnScreenChangesNothing) {
    // The item exists in s2 alone. Deletion acts on items of the schedule on screen, so this row
    // has to stay, unlike the s2 row in the test above.
    world.db.insertContent(row("other", "s2", "p1"));
    world.controller->deleteContent("other");
    world.settle();
    EXPECT_TRUE(notices().isEmpty());
    EXPECT_EQ(world.db.singleContent("other").size(), 1);
}

// ---- Cancellation ----

TEST_F(ContentChangesTest, CancellingTheScheduleOnScreenEndsItAndDropsEveryCollectedEntry) {
    auto collected = [](const std::string& id, const std::string& occurrence) {
        return ScheduleModel::fromJson({{"schedule_id", id}, {"_id", occurrence}});
    };
    // Two entries share the id s1 but differ in their occurrence; both have to go, and the s2
    // entry between them must remain.
    world.controller->backend().collectedSchedules = {collected("s1", "a"), collected("s2", "b"),
                                                      collected("s1", "c")};
    world.controller->cancelSchedule("s1");
    // Checked before time moves: the schedule ends with the call itself, not at the runner's next
    // turn.
    EXPECT_TRUE(finished());
    world.advance(1min);

    ASSERT_EQ(world.controller->backend().collectedSchedules.size(), 1);
    EXPECT_EQ(world.controller->backend().collectedSchedules.first().scheduleId(), "s2");
    for (const ScheduleLocalDbModel& stored : world.db.retrieveSchedules()) {
        // Comparing the flag with the id tests both directions: s1 has to be marked as cancelled
        // and s2 must not be.
        EXPECT_EQ(stored.isCancelled, stored.scheduleId == "s1") << stored.scheduleId.toStdString();
    }
    // The runner does not bring it back.
    world.advanceTo(t("12:30:00"));
    // At 12:30 the slot of s1 has passed and s2 has not begun, so a single play would mean that s1
    // was started again.
    EXPECT_EQ(world.plays().size(), 0u) << world.describePlays().toStdString();
}

TEST_F(ContentChangesTest, CancellingAnotherScheduleLeavesTheScreenAsItIs) {
    world.controller->cancelSchedule("s2");
    world.advance(1min);
    EXPECT_FALSE(finished());
    // Lies past the end of s1 at 12:00 and inside the slot of s2, 13:00 to 14:00, so one step
    // shows both the regular end and the missing start.
    world.advanceTo(t("13:30:00"));
    // s1 ends at its time and s2 never starts.
    EXPECT_TRUE(finished());
    EXPECT_EQ(world.plays().size(), 0u) << world.describePlays().toStdString();
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
