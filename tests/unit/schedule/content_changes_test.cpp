#include "core/schedule/content_changes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <nlohmann/json.hpp>

#include "core/backend/content_folder.h"
#include "core/backend/download_manager.h"
#include "core/schedule/schedule_ingestion.h"
#include "schedule_scenario_support.h"
#include "support/qt_test_app.h"
#include "support/schedule_world.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The schedule "s1" on screen since 10:00 with its partitions p1 and p2; "s2" is stored but not
// playing. Every change goes through the controller, as a remote command would.
class ContentChangesTest : public ::testing::Test {
  protected:
    ContentChangesTest() : world(t("09:59:00")) {}

    void SetUp() override {
        world.store(scheduleRow("s1", t("10:00:00"), t("12:00:00")));
        world.store(scheduleRow("s2", t("13:00:00"), t("14:00:00")));
        world.startPlayer();
        world.advanceTo(t("10:00:01"));
        ASSERT_EQ(world.plays().size(), 1u) << world.describePlays().toStdString();
        ASSERT_EQ(world.controller->scheduleModel.scheduleId, "s1");
        world.screen.clear();
    }

    // A content row of schedule `scheduleId` as ingestion stores it.
    ContentModel row(const QString& contentId, const QString& scheduleId,
                     const QString& partitionId, const QString& format = "IMAGE",
                     const QString& fileName = "a.png") const {
        ContentModel r;
        r.contentId = contentId;
        r.scheduleId = scheduleId;
        r.scheduleTimeStamp = scheduleId + "-occurrence";
        r.partitionId = partitionId;
        r.fileFormat = format;
        r.fileName = fileName;
        r.fileLocalPath = fileName.isEmpty() ? QString() : ContentFolder::localPath(fileName);
        r.duration = "10";
        return r;
    }

    void storeInTwoPartitions(const QString& contentId, const QString& format,
                              const QString& fileName) {
        world.db.insertContent(row(contentId, "s1", "p1", format, fileName));
        world.db.insertContent(row(contentId, "s1", "p2", format, fileName));
        world.db.insertContent(row(contentId, "s2", "p1", format, fileName));
    }

    static void writeFile(const QString& name) {
        ContentFolder::ensure();
        QFile file(ContentFolder::localPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("data");
    }

    // The content-change notices that reached the screen.
    QStringList notices() const {
        QStringList out;
        for (const auto& event : world.screen) {
            if (event.kind == ScheduleWorld::ScreenEvent::Update) {
                out.append(event.payload);
            }
        }
        return out;
    }
    bool finished() const {
        for (const auto& event : world.screen) {
            if (event.kind == ScheduleWorld::ScreenEvent::Finish) {
                return true;
            }
        }
        return false;
    }

    ScheduleWorld world;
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

    EXPECT_EQ(notices(), QStringList({"update_schedule~c1~update~p1~TEMPLATE_HTML_URL",
                                      "update_schedule~c1~update~p2~TEMPLATE_HTML_URL"}));
    for (const ContentModel& stored : world.db.singleContent("c1")) {
        EXPECT_EQ(stored.htmlStyle, R"({"title":"Menu"})");
        EXPECT_TRUE(stored.templateContent.startsWith(R"([{"_id":"t1")"));
        EXPECT_EQ(stored.htmlUrl, "https://t.example/menu.html");
        EXPECT_EQ(stored.duration, "20");
        EXPECT_EQ(stored.fileLocalPath, "");
    }
}

TEST_F(ContentChangesTest, WebItemsAndFilesAlreadyOnDiskAreAnnouncedAtOnce) {
    storeInTwoPartitions("web", "WEBURL", "");
    writeFile("a.png");
    storeInTwoPartitions("img", "IMAGE", "a.png");

    world.controller->updateContent(
        {{"content_id", "web"}, {"file_type", "url"}, {"url", "https://new.example/"}});
    world.controller->updateContent({{"content_id", "img"},
                                     {"file_type", "image/png"},
                                     {"signed_url", "https://cdn.example/x/a.png?sig=2"},
                                     {"duration", nullptr}});
    world.settle();

    EXPECT_EQ(notices(),
              QStringList(
                  {"update_schedule~web~update~p1~WEBURL", "update_schedule~web~update~p2~WEBURL",
                   "update_schedule~img~update~p1~IMAGE", "update_schedule~img~update~p2~IMAGE"}));
    EXPECT_EQ(world.db.singleContent("web").first().fileLocalPath, "https://new.example/");
    EXPECT_TRUE(QFile::exists(ContentFolder::localPath("a.png")));
    EXPECT_EQ(world.db.singleContent("img").first().duration, "null");
    EXPECT_EQ(world.db.singleContent("img").first().volume, "0");
}

TEST_F(ContentChangesTest, ANewFileReplacesTheOldAndEveryRowIsAnnouncedAfterItArrives) {
    writeFile("old.png");
    storeInTwoPartitions("img", "IMAGE", "old.png");
    world.controller->updateContent({{"content_id", "img"},
                                     {"file_type", "image/png"},
                                     {"signed_url", "https://cdn.example/x/new.png?sig=1"}});
    EXPECT_FALSE(QFile::exists(ContentFolder::localPath("old.png")));
    world.settle();
    // Nothing is announced while the file is missing.
    EXPECT_TRUE(notices().isEmpty());
    EXPECT_EQ(world.controller->downloadManager().downloadTotal(), 1);

    writeFile("new.png");  // arrives before the batch looks again
    ASSERT_TRUE(waitFor([&] {
        world.settle();
        return notices().size() >= 2 && world.controller->downloadManager().runningBatches() == 0;
    }));
    EXPECT_EQ(notices(), QStringList({"update_schedule~img~update~p1~IMAGE",
                                      "update_schedule~img~update~p2~IMAGE"}));
    for (const ContentModel& stored : world.db.singleContent("img")) {
        EXPECT_EQ(stored.fileName, "new.png");
        EXPECT_EQ(stored.fileLocalPath, ContentFolder::localPath("new.png"));
    }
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

class RefusedUpdate : public ::testing::TestWithParam<BadPayload> {};

TEST_P(RefusedUpdate, IsRefusedBeforeAnythingIsWritten) {
    EXPECT_THROW(ContentChanges::ContentUpdate::fromPayload(GetParam().payload),
                 ContentUpdateError);
}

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
    const QList<ContentModel> before = world.db.singleContent("t");
    // Without its style, and with a file address that names no file.
    world.controller->updateContent({{"content_id", "t"}, {"file_type", "TEMPLATE_HTML_URL"}});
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
    EXPECT_TRUE(world.db.singleContent("img").isEmpty());
    EXPECT_TRUE(QFile::exists(ContentFolder::localPath("a.png")));
}

TEST_F(ContentChangesTest, DeletingAnItemNotOnScreenChangesNothing) {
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
    world.controller->backend().collectedSchedules = {collected("s1", "a"), collected("s2", "b"),
                                                      collected("s1", "c")};
    world.controller->cancelSchedule("s1");
    EXPECT_TRUE(finished());
    world.advance(1min);

    ASSERT_EQ(world.controller->backend().collectedSchedules.size(), 1);
    EXPECT_EQ(world.controller->backend().collectedSchedules.first().scheduleId(), "s2");
    for (const ScheduleLocalDbModel& stored : world.db.retrieveSchedules()) {
        EXPECT_EQ(stored.isCancelled, stored.scheduleId == "s1") << stored.scheduleId.toStdString();
    }
    // The runner does not bring it back.
    world.advanceTo(t("12:30:00"));
    EXPECT_EQ(world.plays().size(), 0u) << world.describePlays().toStdString();
}

TEST_F(ContentChangesTest, CancellingAnotherScheduleLeavesTheScreenAsItIs) {
    world.controller->cancelSchedule("s2");
    world.advance(1min);
    EXPECT_FALSE(finished());
    world.advanceTo(t("13:30:00"));
    // s1 ends at its time and s2 never starts.
    EXPECT_TRUE(finished());
    EXPECT_EQ(world.plays().size(), 0u) << world.describePlays().toStdString();
}

}  // namespace
}  // namespace talvo::test
