#include <gtest/gtest.h>

#include <QStringList>
#include <ostream>

#include "core/model/schedule_play_back_model.h"
#include "core/playback/content_display_view_model.h"
#include "core/runtime/error_guard.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "support/schedule_world.h"

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace std::chrono_literals;
using talvo::ContentDisplayViewModel;
using talvo::ScheduleLocalDbModel;
using talvo::ScreenOperations;
using talvo::test::scheduleRow;
using talvo::test::ScheduleWorld;

namespace {

QDateTime at(const char* hhmmss) {
    return QDateTime::fromString(QStringLiteral("2024-06-03T%1Z").arg(QLatin1String(hhmmss)),
                                 Qt::ISODateWithMs);
}

class Controller : public ::testing::Test {
  protected:
    void SetUp() override {
        talvo::AppConfig::Settings settings;
        settings.elasticActivityIndex = QStringLiteral("player-app-activity-logs-v2");
        talvo::AppConfig::create(settings);
        // The device's identity as activation stored it; the controller reads it when made.
        talvo::CacheHelper::init();
        talvo::CacheHelper::setString(QStringLiteral("id"), QStringLiteral("device-7"));
        talvo::CacheHelper::setString(QStringLiteral("company"), QStringLiteral("acme"));
        world.restartProcess();
    }
    void TearDown() override { talvo::CacheHelper::close(); }

    ScheduleWorld world{at("09:59:00.400")};
};

TEST_F(Controller, ReadsTheDeviceIdAndCompanyFromTheSettings) {
    EXPECT_EQ(world.controller->deviceId, "device-7");
    EXPECT_EQ(world.controller->company, "acme");
    talvo::CacheHelper::clearPrefs(QStringLiteral("company"));
    world.restartProcess();
    EXPECT_EQ(world.controller->company, QString());
}

TEST_F(Controller, EveryScreenOperationIsRequired) {
    const auto complete = [] {
        ScreenOperations ops;
        ops.finishSchedule = [] {};
        ops.getInternetStatus = [] {};
        ops.getUpdateContentList = [](const QString&) {};
        ops.goToSplash = [] {};
        ops.startContentCycle = [](const QString&) {};
        ops.takeScreenShot = [](const std::function<void(const QString&)>&) {};
        return ops;
    };
    const std::vector<std::pair<const char*, std::function<void(ScreenOperations&)>>> missing{
        {"finishSchedule", [](ScreenOperations& o) { o.finishSchedule = nullptr; }},
        {"getInternetStatus", [](ScreenOperations& o) { o.getInternetStatus = nullptr; }},
        {"getUpdateContentList", [](ScreenOperations& o) { o.getUpdateContentList = nullptr; }},
        {"goToSplash", [](ScreenOperations& o) { o.goToSplash = nullptr; }},
        {"startContentCycle", [](ScreenOperations& o) { o.startContentCycle = nullptr; }},
        {"takeScreenShot", [](ScreenOperations& o) { o.takeScreenShot = nullptr; }},
    };
    for (const auto& [name, drop] : missing) {
        ScreenOperations ops = complete();
        drop(ops);
        try {
            ContentDisplayViewModel controller(std::move(ops));
            ADD_FAILURE() << "accepted a controller without " << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    EXPECT_NO_THROW(ContentDisplayViewModel controller(complete()));
}

TEST_F(Controller, StartAndEndOfAScheduleReachTheScreenTheBrokerAndTheLog) {
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("11:00:00")));
    world.store(scheduleRow(QStringLiteral("b"), at("11:30:00"), at("12:00:00"), true));
    world.startPlayer();
    world.advanceTo(at("10:00:00"));

    ASSERT_EQ(world.screen.size(), 1u);
    EXPECT_EQ(world.screen[0].kind, ScheduleWorld::ScreenEvent::Start);
    EXPECT_EQ(world.controller->scheduleModel.scheduleId, "a");
    EXPECT_EQ(world.controller->scheduleModel.dynamicLayout, "[{partition_id: p-a}]");
    ASSERT_EQ(world.logger.documents.size(), 1u);
    EXPECT_EQ(world.logger.documents[0].dump(),
              R"({"logType":"Schedule Started","activityType":"Schedule Started",)"
              R"("logStatus":"INFO","deviceId":"device-7","company":"acme","scheduleId":"a",)"
              R"("scheduleName":"a name","logIndex":"player-app-activity-logs-v2",)"
              R"("currentTime":"2024-06-03T10:00:00.000Z"})");

    world.advanceTo(at("11:00:56"));
    ASSERT_EQ(world.screen.size(), 2u);
    EXPECT_EQ(world.screen[1].kind, ScheduleWorld::ScreenEvent::Finish);
    ASSERT_EQ(world.publisher.published.size(), 1u);
    EXPECT_EQ(world.publisher.published[0].topic, "scheduleCompleted");
    EXPECT_EQ(world.publisher.published[0].message,
              R"({"status":"scheduleCompleted","deviceId":"device-7","scheduleId":"a"})");
    ASSERT_EQ(world.logger.documents.size(), 2u);
    EXPECT_EQ(world.logger.documents[1].dump(),
              R"({"logType":"Schedule Ended","activityType":"Schedule Ended",)"
              R"("logStatus":"INFO","deviceId":"device-7","company":"acme","scheduleId":"a",)"
              R"("scheduleName":"a name","logIndex":"player-app-activity-logs-v2",)"
              R"("currentTime":"2024-06-03T11:00:56.000Z"})");

    // The end asked the runner to choose again: the special starts on time.
    world.advanceTo(at("12:30:00"));
    ASSERT_EQ(world.logger.documents.size(), 4u);
    EXPECT_EQ(world.logger.documents[2]["activityType"], "Special Schedule Started");
    EXPECT_EQ(world.logger.documents[2]["currentTime"], "2024-06-03T11:30:00.000Z");
    EXPECT_EQ(world.logger.documents[3]["activityType"], "Special Schedule Ended");
    EXPECT_EQ(world.logger.documents[3]["logType"], "Schedule Ended");
}

TEST_F(Controller, WithoutABrokerTheNoticeIsSkippedAndTheRestHappens) {
    world.controller->mqttService = nullptr;
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("10:30:00")));
    world.store(scheduleRow(QStringLiteral("b"), at("10:40:00"), at("11:00:00")));
    world.startPlayer();
    world.advanceTo(at("12:00:00"));
    EXPECT_TRUE(world.publisher.published.empty());
    EXPECT_EQ(world.plays().size(), 2u) << world.describePlays().toStdString();
    EXPECT_EQ(world.logger.documents.size(), 4u);
}

// Mend: runner messages are told apart by their leading word, not by a word anywhere in them.
TEST_F(Controller, RunnerMessagesAreToldApartByTheirLeadingWord) {
    ScheduleLocalDbModel weekend =
        scheduleRow(QStringLiteral("weekend_schedule"), at("10:00:00"), at("11:00:00"));
    weekend.scheduleName = QStringLiteral("end_schedule update_schedule");
    const QString scheduleMessage = talvo::SchedulePlayBackModel::scheduleMessage(weekend);

    struct Case {
        QString message;
        ScheduleWorld::ScreenEvent::Kind reaction;
    };
    const std::vector<Case> cases{
        {scheduleMessage, ScheduleWorld::ScreenEvent::Start},
        {QStringLiteral("end_schedule"), ScheduleWorld::ScreenEvent::Finish},
        {QStringLiteral("end_schedule~2024-06-03T11:00:00.000Z"),
         ScheduleWorld::ScreenEvent::Finish},
        {QStringLiteral("update_schedule~c1~update~p1~IMAGE"), ScheduleWorld::ScreenEvent::Update},
    };
    for (const Case& c : cases) {
        world.screen.clear();
        world.controller->handleRunnerMessage(c.message);
        world.settle();
        ASSERT_EQ(world.screen.size(), 1u) << c.message.toStdString();
        EXPECT_EQ(world.screen[0].kind, c.reaction) << c.message.toStdString();
    }
    EXPECT_EQ(world.screen[0].payload, "update_schedule~c1~update~p1~IMAGE");
}

TEST_F(Controller, ASecondStartListensOnlyOnce) {
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("10:30:00")));
    world.startPlayer();
    world.startPlayer();
    world.advanceTo(at("11:00:00"));
    EXPECT_EQ(world.plays().size(), 1u) << world.describePlays().toStdString();
    EXPECT_EQ(world.logger.documents.size(), 2u);
    EXPECT_EQ(world.publisher.published.size(), 1u);
    EXPECT_EQ(world.controller->isolateManager, world.runner.get());
    EXPECT_TRUE(world.runner->isRunnerStarted());
}

// A screen that fails to clear must not keep the notice, the log and the next schedule away.
TEST_F(Controller, AFailingScreenOperationDoesNotStopTheEndHandling) {
    world.controller->finishSchedule = [] { throw std::runtime_error("screen gone"); };
    std::vector<talvo::CapturedError> errors;
    const auto previous = talvo::ErrorGuard::setHandler(
        [&](const talvo::CapturedError& error) { errors.push_back(error); });
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("10:30:00")));
    world.store(scheduleRow(QStringLiteral("b"), at("10:40:00"), at("11:00:00")));
    world.startPlayer();
    world.advanceTo(at("10:45:00"));
    talvo::ErrorGuard::setHandler(previous);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].message, "screen gone");
    EXPECT_EQ(world.publisher.published.size(), 1u);
    EXPECT_EQ(world.controller->scheduleModel.scheduleId, "b");
}

TEST_F(Controller, AnUnreadableScheduleMessageShowsNothing) {
    world.startPlayer();
    std::vector<talvo::CapturedError> errors;
    const auto previous = talvo::ErrorGuard::setHandler(
        [&](const talvo::CapturedError& error) { errors.push_back(error); });
    QString message = talvo::SchedulePlayBackModel::scheduleMessage(
        scheduleRow(QStringLiteral("a"), at("10:00:00"), at("11:00:00")));
    message.replace(QStringLiteral("\"parentId\""), QStringLiteral("\"parent\""));
    world.runner->postResponse(message);
    world.settle();
    talvo::ErrorGuard::setHandler(previous);
    EXPECT_TRUE(world.screen.empty());
    EXPECT_TRUE(world.logger.documents.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.indexOf("parentId"), -1) << errors[0].message.toStdString();
}

}  // namespace
