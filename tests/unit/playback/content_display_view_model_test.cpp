/*
 * Runs a playback controller through a timetable in simulated time and checks what reaches the
 * screen, the broker, the activity log and the schedule store. Rows are stored directly or arrive
 * as remote commands and list pages; the runner picks one and sends messages, which the controller
 * turns into screen calls, notices and log documents that ScheduleWorld records. Tests set up
 * their rows, start the player, advance the clock and then read those recordings, so the order of
 * these steps matters. Table-driven tests that need a different start time or untouched rows build
 * a world of their own for each case.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <ostream>

#include "content_cycle_fixture.h"
#include "core/model/schedule_play_back_model.h"
#include "core/playback/content_cycle.h"
#include "core/playback/content_display_view_model.h"
#include "core/remote/remote_command_handler.h"
#include "core/runtime/error_guard.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "support/schedule_world.h"

// GoogleTest finds this printer by argument-dependent lookup on QString, so it has to stay in the
// global namespace; inside the unnamed namespace below it would not be found. It lets a failed
// comparison show the quoted text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace std::chrono_literals;
using talvo::ContentDisplayViewModel;
using talvo::ScheduleLocalDbModel;
using talvo::ScreenOperations;
using talvo::test::scheduleRow;
using talvo::test::ScheduleWorld;
using talvo::test::utcText;
using Json = nlohmann::ordered_json;

namespace {

// Puts a time of day on one fixed date, with the Z suffix making it UTC. The format accepts an
// optional fraction, so "10:30:00" and "12:00:55.500" both work. Since the date never changes, a
// test's times must all fall within that single day.
QDateTime at(const char* hhmmss) {
    return QDateTime::fromString(QStringLiteral("2024-06-03T%1Z").arg(QLatin1String(hhmmss)),
                                 Qt::ISODateWithMs);
}

// Each test gets its own fixture object and therefore its own world, while the app configuration
// and the cache are reached through static calls and are set up again for every test.
class Controller : public ::testing::Test {
  protected:
    void SetUp() override {
        talvo::AppConfig::Settings settings;
        // This name comes back as "logIndex" in the expected log documents, so changing it here
        // means changing those texts as well.
        settings.elasticActivityIndex = QStringLiteral("player-app-activity-logs-v2");
        talvo::AppConfig::create(settings);
        // The device's identity as activation stored it; the controller reads it when made.
        talvo::CacheHelper::init();
        talvo::CacheHelper::setString(QStringLiteral("id"), QStringLiteral("device-7"));
        talvo::CacheHelper::setString(QStringLiteral("company"), QStringLiteral("acme"));
        // The world, being a member, was constructed before SetUp ran, and so was its controller.
        // Only a restart after the two settings are stored gives the tests a controller that has
        // read "device-7" and "acme".
        world.restartProcess();
    }
    void TearDown() override { talvo::CacheHelper::close(); }

    // The clock starts 59.6 seconds before 10:00:00 and off the full second, so a start logged at
    // exactly 10:00:00.000 shows that the runner aims at the schedule's time and does not merely
    // count whole steps from its own launch.
    ScheduleWorld world{at("09:59:00.400")};
};

TEST_F(Controller, ReadsTheDeviceIdAndCompanyFromTheSettings) {
    EXPECT_EQ(world.controller->deviceId, "device-7");
    EXPECT_EQ(world.controller->company, "acme");
    // Clearing the setting does not by itself show in this test; the restart makes a new
    // controller, and it is that one which must come up without a company.
    talvo::CacheHelper::clearPrefs(QStringLiteral("company"));
    world.restartProcess();
    EXPECT_EQ(world.controller->company, QString());
}

TEST_F(Controller, EveryScreenOperationIsRequired) {
    // Builds a full set anew for each use, because the constructor takes the operations by move
    // and a set that was handed over cannot be reused.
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
    // Pairs each operation's name with a function that removes just that one. A newly required
    // operation needs an entry here and in the full set above, or the last check of this test
    // fails.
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
            // Reached only when the constructor did not throw. Another exception type is not
            // caught here and fails the test through GoogleTest; the expected type must also name
            // the missing operation in its text.
            ADD_FAILURE() << "accepted a controller without " << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    // Shows that the full set is accepted, so the rejections above come from the one operation
    // taken away and not from something else in the set.
    EXPECT_NO_THROW(ContentDisplayViewModel controller(complete()));
}

TEST_F(Controller, StartAndEndOfAScheduleReachTheScreenTheBrokerAndTheLog) {
    // The rows leave a gap from 11:00 to 11:30, so the end of a and the start of b can be observed
    // apart from each other.
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("11:00:00")));
    world.store(scheduleRow(QStringLiteral("b"), at("11:30:00"), at("12:00:00"), true));
    world.startPlayer();
    world.advanceTo(at("10:00:00"));

    ASSERT_EQ(world.screen.size(), 1u);
    EXPECT_EQ(world.screen[0].kind, ScheduleWorld::ScreenEvent::Start);
    EXPECT_EQ(world.controller->scheduleModel.scheduleId, "a");
    EXPECT_EQ(world.controller->scheduleModel.dynamicLayout, "[{partition_id: p-a}]");
    ASSERT_EQ(world.logger.documents.size(), 1u);
    // The whole document is compared as text, which pins the order of the keys as well as their
    // values. The ordered JSON type keeps insertion order, so moving a field in the log code
    // breaks this check.
    EXPECT_EQ(world.logger.documents[0].dump(),
              R"({"logType":"Schedule Started","activityType":"Schedule Started",)"
              R"("logStatus":"INFO","deviceId":"device-7","company":"acme","scheduleId":"a",)"
              R"("scheduleName":"a name","logIndex":"player-app-activity-logs-v2",)"
              R"("currentTime":"2024-06-03T10:00:00.000Z"})");

    // A normal schedule's end is reported 56 seconds after its end time: a ends at 11:00:00, and
    // both the notice and the log appear at 11:00:56. The clock stops exactly there, so a later
    // report would leave only one screen event and fail the size check.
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
    // Two documents for a and two for the special b. Being special shows in activityType alone,
    // while logType keeps the plain wording, which is what lets a reader of the log filter both
    // kinds by one value.
    ASSERT_EQ(world.logger.documents.size(), 4u);
    EXPECT_EQ(world.logger.documents[2]["activityType"], "Special Schedule Started");
    EXPECT_EQ(world.logger.documents[2]["currentTime"], "2024-06-03T11:30:00.000Z");
    EXPECT_EQ(world.logger.documents[3]["activityType"], "Special Schedule Ended");
    EXPECT_EQ(world.logger.documents[3]["logType"], "Schedule Ended");
}

TEST_F(Controller, WithoutABrokerTheNoticeIsSkippedAndTheRestHappens) {
    // Removed before the player starts, so both ends in this test happen without a broker. Two
    // plays with a start and an end each still give four log documents.
    world.controller->mqttService = nullptr;
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("10:30:00")));
    world.store(scheduleRow(QStringLiteral("b"), at("10:40:00"), at("11:00:00")));
    world.startPlayer();
    world.advanceTo(at("12:00:00"));
    EXPECT_TRUE(world.publisher.published.empty());
    EXPECT_EQ(world.plays().size(), 2u) << world.describePlays().toStdString();
    EXPECT_EQ(world.logger.documents.size(), 4u);
}

// Runner messages are told apart by their leading word, not by a word anywhere in them.
TEST_F(Controller, RunnerMessagesAreToldApartByTheirLeadingWord) {
    // The id "weekend_schedule" contains "end_schedule", and the name holds both other leading
    // words. A search anywhere in the text would take this start message for an end or an update.
    ScheduleLocalDbModel weekend =
        scheduleRow(QStringLiteral("weekend_schedule"), at("10:00:00"), at("11:00:00"));
    weekend.scheduleName = QStringLiteral("end_schedule update_schedule");
    const QString scheduleMessage = talvo::SchedulePlayBackModel::scheduleMessage(weekend);

    struct Case {
        QString message;
        ScheduleWorld::ScreenEvent::Kind reaction;
    };
    // The end message is tried with and without a time after the "~". The update case has to stay
    // last, because the payload check after the loop reads what the final pass left on the screen.
    const std::vector<Case> cases{
        {scheduleMessage, ScheduleWorld::ScreenEvent::Start},
        {QStringLiteral("end_schedule"), ScheduleWorld::ScreenEvent::Finish},
        {QStringLiteral("end_schedule~2024-06-03T11:00:00.000Z"),
         ScheduleWorld::ScreenEvent::Finish},
        {QStringLiteral("update_schedule~c1~update~p1~IMAGE"), ScheduleWorld::ScreenEvent::Update},
    };
    for (const Case& c : cases) {
        world.screen.clear();
        // The message is passed straight to the controller without starting the player, so the
        // single screen event after settling can only be the reaction to this message.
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
    // If the second call added another listener, the runner's messages would be handled twice,
    // giving four log documents and two notices where two and one are expected.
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
    // Replaces the world's own operation, so a finish is no longer recorded on the screen here;
    // the captured error is the evidence that it was called.
    world.controller->finishSchedule = [] { throw std::runtime_error("screen gone"); };
    std::vector<talvo::CapturedError> errors;
    // The handler refers to the local error list, so the earlier one is put back before any
    // assertion that can return early. Otherwise later errors would reach a list that no longer
    // exists.
    const auto previous = talvo::ErrorGuard::setHandler(
        [&](const talvo::CapturedError& error) { errors.push_back(error); });
    world.store(scheduleRow(QStringLiteral("a"), at("10:00:00"), at("10:30:00")));
    world.store(scheduleRow(QStringLiteral("b"), at("10:40:00"), at("11:00:00")));
    world.startPlayer();
    // At 10:45 a has ended and b has been playing since 10:40, but b's own end is not due before
    // 11:00. Hence exactly one notice, and b as the current schedule.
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
    // Renames one key and leaves the rest intact, so the message is still recognised as a schedule
    // start and fails only when its content is read. The error must name the key that was not
    // found.
    message.replace(QStringLiteral("\"parentId\""), QStringLiteral("\"parent\""));
    world.runner->postResponse(message);
    world.settle();
    talvo::ErrorGuard::setHandler(previous);
    // Nothing may be half done: a message that cannot be read leads neither to a layout nor to a
    // "Schedule Started" entry, and is reported once.
    EXPECT_TRUE(world.screen.empty());
    EXPECT_TRUE(world.logger.documents.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.indexOf("parentId"), -1) << errors[0].message.toStdString();
}

// --- schedule starts and ends in the activity log -------------------------------------------

// (schedule id, activity type) of every schedule start and end logged, in order.
std::vector<std::pair<std::string, std::string>> scheduleEvents(const ScheduleWorld& world) {
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& document : world.logger.documents) {
        const std::string logType = document["logType"];
        if (logType == "Schedule Started" || logType == "Schedule Ended") {
            events.emplace_back(document["scheduleId"], document["activityType"]);
        }
    }
    return events;
}

// A start or end is logged as special by the schedule's own value. The selection marks a
// normal schedule that a special will interrupt as special too (so that the runner ends it in
// time); that marking does not make its log special.
TEST_F(Controller, StartsAndEndsAreLoggedSpecialOnlyForSpecialSchedules) {
    using Events = std::vector<std::pair<std::string, std::string>>;
    const std::string started = "Schedule Started";
    const std::string ended = "Schedule Ended";
    const std::string specialStarted = "Special Schedule Started";
    const std::string specialEnded = "Special Schedule Ended";
    struct Case {
        const char* name;
        const char* now;
        bool firstIsSpecial;
        Events expected;
    };
    // x, interrupted by s, plays again after it.
    const Events normalInterrupted{{"x", started},      {"x", ended},   {"s", specialStarted},
                                   {"s", specialEnded}, {"x", started}, {"x", ended}};
    // In all cases s runs from 11:00 to 11:30 inside x, which spans 10:00 to 12:00. That makes x
    // start, end for s, and start again afterwards: six events. The second case begins at 10:30,
    // when x is already due, and must log the same six.
    const std::vector<Case> cases{
        {"a normal schedule started before the special that interrupts it", "09:59:00.400", false,
         normalInterrupted},
        {"a normal schedule resumed with a special due in its span", "10:30:00.400", false,
         normalInterrupted},
        {"a special schedule that another special interrupts",
         "09:59:00.400",
         true,
         {{"x", specialStarted},
          {"x", specialEnded},
          {"s", specialStarted},
          {"s", specialEnded},
          {"x", specialStarted},
          {"x", specialEnded}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleWorld caseWorld(at(c.now));
        // The special first: among running specials the first stored one wins.
        caseWorld.store(scheduleRow(QStringLiteral("s"), at("11:00:00"), at("11:30:00"), true));
        caseWorld.store(
            scheduleRow(QStringLiteral("x"), at("10:00:00"), at("12:00:00"), c.firstIsSpecial));
        caseWorld.startPlayer();
        // An hour past the end of x, which leaves room for the delay with which a normal end is
        // reported, so the last event is in the log.
        caseWorld.advanceTo(at("13:00:00"));
        EXPECT_EQ(scheduleEvents(caseWorld), c.expected) << caseWorld.describePlays().toStdString();
    }
}

// The schedule's start is logged before its partitions start playing, so that every "Play
// Started" of a schedule follows its "Schedule Started" (a backend matches plays to schedules by
// time).
TEST_F(Controller, TheScheduleStartIsLoggedBeforeTheFirstPlayOfItsPartitions) {
    const ScheduleLocalDbModel row =
        scheduleRow(QStringLiteral("a"), at("10:00:00"), at("11:00:00"));
    world.store(row);
    // The item is tied to the row by schedule id and time stamp, and to the layout by partition
    // "p-a", the same partition the cycle below is created for.
    talvo::ContentModel item;
    item.contentId = QStringLiteral("c1");
    item.contentName = QStringLiteral("poster");
    item.scheduleId = row.scheduleId;
    item.scheduleName = row.scheduleName;
    item.scheduleTimeStamp = row.scheduleTimeStamp;
    item.partitionId = QStringLiteral("p-a");
    item.fileFormat = QStringLiteral("IMAGE");
    item.fileLocalPath = QStringLiteral("/media/poster.png");
    item.duration = QStringLiteral("10");
    world.db.insertContent(item);

    // The screen lays out the partition and starts its cycle, as the partition screen does.
    auto view = std::make_shared<talvo::test::RecordingView>();
    std::unique_ptr<talvo::ContentCycle> cycle;
    // The original callback is copied before the member is overwritten. Calling the member from
    // inside the new function would make it call itself without end.
    const auto layOut = world.controller->startContentCycle;
    world.controller->startContentCycle = [&, layOut](const QString& label) {
        layOut(label);
        talvo::ContentCycleServices services;
        services.clock = &world.clock;
        services.timers = &world.timers;
        // Sends the cycle's entries through the controller, so plays and schedule starts land in
        // one list and their order can be compared.
        services.elasticLogActivity = [&](const QList<Json>& documents) {
            world.controller->elasticLogActivity(documents);
        };
        // Reads the controller's current schedule at the moment of the call, so the controller
        // must have set it before it asks the screen to start a cycle.
        cycle = std::make_unique<talvo::ContentCycle>(
            QStringLiteral("p-a"), world.controller->scheduleModel, view, services);
        cycle->startContentCycle();
    };
    world.startPlayer();
    world.advanceTo(at("10:00:05"));

    std::vector<std::string> types;
    for (const auto& document : world.logger.documents) {
        types.push_back(document["activityType"]);
    }
    // Checks the exact list five seconds in: a missing play, a second one or the reverse order all
    // fail. The times below are ISO texts of equal form in UTC, so comparing them as strings
    // compares them as times.
    ASSERT_EQ(types, (std::vector<std::string>{"Schedule Started", "Play Started"}));
    EXPECT_LE(world.logger.documents[0]["currentTime"].get<std::string>(),
              world.logger.documents[1]["currentTime"].get<std::string>());
    // The cycle holds plain pointers to the world's clock and timers, so it must be gone before
    // they are.
    cycle.reset();
}

// --- remote schedule commands ----------------------------------------------------------------

// A schedule record as the backend sends it (no content: nothing to download).
Json scheduleRecord(const char* id, const QDateTime& start, const QDateTime& end,
                    const char* layoutPartition = nullptr, bool cancelled = false) {
    const std::string partition =
        layoutPartition != nullptr ? layoutPartition : std::string("p-") + id;
    return Json{{"schedule_id", id},
                {"schedule_name", std::string(id) + " name"},
                {"grid_layout", Json::array({Json{{"partition_id", partition},
                                                  {"grid_column_start", 1},
                                                  {"grid_column_end", 13},
                                                  {"grid_row_start", 1},
                                                  {"grid_row_end", 13}}})},
                {"is_cancelled", Json{{"status", cancelled}}},
                {"contentListDetails", Json::array()},
                {"start_date_utc", utcText(start).toStdString()},
                {"end_date_utc", utcText(end).toStdString()},
                {"_id", std::string(id) + "-occurrence"},
                {"special", false}};
}

// Wraps the schedules the way the command handler receives them: one line with the prefix "data: "
// followed by the JSON text.
QString command(const char* type, const std::vector<Json>& schedules) {
    Json message{{"type", type}, {"schedules", schedules}};
    return QStringLiteral("data: ") + QString::fromStdString(message.dump());
}

// A page of the schedule list.
QString page(int totalPages, const std::vector<Json>& schedules) {
    // The reply states only how many pages there are; which page it is goes to onPageReply as a
    // separate argument.
    return QString::fromStdString(Json{
        {"results", schedules},
        {"totalPages", totalPages},
        {"nonSyncScheduleIds", Json::array()},
        {"softwareUpdate", nullptr}}.dump());
}

// Sorted, so that comparisons do not depend on the order in which the store returns its rows.
// Repeated ids are kept: a schedule stored twice shows up twice and fails the check.
std::vector<std::string> storedIds(const ScheduleWorld& world) {
    std::vector<std::string> ids;
    for (const auto& row : world.db.retrieveSchedules()) {
        ids.push_back(row.scheduleId.toStdString());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A command merges into the stored timetable. Neither a start without a completed fetch
// cycle nor a cycle that fails on a later page lets it shrink the store to the command's
// schedules.
TEST_F(Controller, AnUpdateCommandAddsToTheStoredTimetableWhateverTheFetchDid) {
    struct Case {
        const char* name;
        std::function<void(ScheduleWorld&)> fetch;
    };
    // Each case leaves the fetch in a different unfinished state: never answered, failed at once,
    // or failed after page 1 delivered a but before b was seen. The last would lose b if the
    // command were merged into the fetched pages alone.
    const std::vector<Case> cases{
        {"no fetch cycle has completed since the start", [](ScheduleWorld&) {}},
        {"the schedule list fails from the start",
         [](ScheduleWorld& w) { w.controller->backend().onPageReply(QStringLiteral("502"), "1"); }},
        {"the schedule list fails on page 2",
         [](ScheduleWorld& w) {
             w.controller->backend().onPageReply(
                 page(2, {scheduleRecord("a", at("10:00:00"), at("12:00:00"))}), "1");
             w.controller->backend().onPageReply(QStringLiteral("502"), "2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleWorld caseWorld(at("10:29:00.400"));
        // A and B as an earlier run stored them (pages 1 and 2).
        caseWorld.controller->mergeSchedules(
            {talvo::ScheduleModel::fromJson(scheduleRecord("a", at("10:00:00"), at("12:00:00")))});
        caseWorld.controller->mergeSchedules(
            {talvo::ScheduleModel::fromJson(scheduleRecord("b", at("13:00:00"), at("14:00:00")))});
        // The rows stay in the store while the controller is made anew, so it knows about a and b
        // only from what was saved.
        caseWorld.restartProcess();
        caseWorld.startPlayer();
        c.fetch(caseWorld);
        caseWorld.settle();
        // Makes sure a is playing before the command arrives; without that, the later checks would
        // say nothing about an update during playback.
        ASSERT_EQ(caseWorld.runner->tempScheduleId(), "a");

        caseWorld.advanceTo(at("10:30:00"));
        caseWorld.controller->remoteCommandHandler().handleMessage(
            command("updateSchedule", {scheduleRecord("c", at("15:00:00"), at("16:00:00"))}));
        caseWorld.advanceTo(at("10:35:00"));

        EXPECT_EQ(storedIds(caseWorld), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(caseWorld.runner->isRunnerPlaying());
        EXPECT_EQ(caseWorld.runner->tempScheduleId(), "a");
        // The update clears the screen and lays A out again a second later.
        ASSERT_FALSE(caseWorld.screen.empty());
        EXPECT_EQ(caseWorld.screen.back().kind, ScheduleWorld::ScreenEvent::Start);
        EXPECT_EQ(caseWorld.screen.back().scheduleId, "a");
        EXPECT_EQ(caseWorld.screen.back().at, at("10:30:01"));
    }
}

// A command that replaces a stored schedule replaces its first stored occurrence only, with the
// first schedule of the command; a fetch cycle under way keeps the command's schedules.
TEST_F(Controller, CommandsMergeByTheFirstScheduleAndIntoTheCycleUnderWay) {
    // The player is not started in this test, as only the stored rows matter, so the ingestion is
    // connected directly.
    world.controller->wireIngestion();
    world.controller->mergeSchedules(
        {talvo::ScheduleModel::fromJson(scheduleRecord("a", at("13:00:00"), at("14:00:00"))),
         talvo::ScheduleModel::fromJson(scheduleRecord("b", at("15:00:00"), at("16:00:00")))});
    EXPECT_EQ(storedIds(world), (std::vector<std::string>{"a", "b"}));

    // A cycle has its page 1; a command replaces b and brings nothing else.
    world.controller->backend().onPageReply(
        page(2, {scheduleRecord("a", at("13:00:00"), at("14:00:00"))}), "1");
    // The stored b is matched by the first schedule of the command and takes over its time and
    // layout, moving from 15:00 to 17:00. The second one, d, is not stored, and must still be
    // absent when the cycle ends.
    world.controller->remoteCommandHandler().handleMessage(
        command("SpecialSchedule", {scheduleRecord("b", at("17:00:00"), at("18:00:00"), "p-new"),
                                    scheduleRecord("d", at("19:00:00"), at("20:00:00"))}));
    world.settle();
    const auto rows = world.db.retrieveSchedules();
    ASSERT_EQ(storedIds(world), (std::vector<std::string>{"a", "b"}));
    // The loop would pass silently if no row had the id b. The assertion before it rules that out
    // by requiring exactly one a and one b.
    for (const auto& row : rows) {
        if (row.scheduleId == QLatin1String("b")) {
            EXPECT_EQ(row.startDateUTC, utcText(at("17:00:00")));
            EXPECT_TRUE(row.dynamicLayout.contains(QLatin1String("p-new")));
        }
    }
    // The cycle ends with its page 2: the command's b is part of what it stores.
    world.controller->backend().onPageReply(
        page(2, {scheduleRecord("e", at("21:00:00"), at("22:00:00"))}), "2");
    // Neither page contains b, so its presence afterwards shows that the command's schedule was
    // added to the running cycle and not overwritten by it.
    world.controller->backend().onCycleDone();
    world.settle();
    EXPECT_EQ(storedIds(world), (std::vector<std::string>{"a", "b", "e"}));
}

// The re-layout that an update arranges for the schedule on screen runs only while that
// schedule is still on screen; its end, in the second after the command, cancels it.
TEST_F(Controller, TheReLayoutOfAnUpdateNeverBringsBackAScheduleThatEnded) {
    using Starts = std::vector<std::pair<std::string, QDateTime>>;
    struct Case {
        const char* name;
        const char* commandAt;
        Json schedule;  // the command's
        const char* until;
        Starts starts;  // the layouts the screen gets from the command on
    };
    const Json later = scheduleRecord("y", at("16:00:00"), at("17:00:00"));
    // The re-layout is due one second after the command. In the second case the command comes at
    // 12:00:55.500 and x's end is reported at 12:00:56, half a second before the re-layout at
    // 12:00:56.500, so no start is expected. In the third, s starts at 11:00:00 and the re-layout
    // due at 11:00:00.500 must not put x back.
    const std::vector<Case> cases{
        {"it stays: laid out again, with its new layout",
         "10:30:00",
         scheduleRecord("x", at("10:00:00"), at("12:00:00"), "p-changed"),
         "10:30:05",
         {{"x", at("10:30:01")}}},
        {"its end comes within the second", "12:00:55.500", later, "12:01:05", {}},
        {"a special interrupts it within the second",
         "10:59:59.500",
         later,
         "11:00:05",
         {{"s", at("11:00:00")}}},
        {"the update cancels it",
         "10:30:00",
         scheduleRecord("x", at("10:00:00"), at("12:00:00"), nullptr, true),
         "10:30:05",
         {}},
        {"the update moves it later",
         "10:30:00",
         scheduleRecord("x", at("14:00:00"), at("15:00:00")),
         "14:00:05",
         {{"s", at("11:00:00")}, {"x", at("14:00:00")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleWorld caseWorld(at("09:59:00.400"));
        caseWorld.controller->mergeSchedules(
            {talvo::ScheduleModel::fromJson(scheduleRecord("x", at("10:00:00"), at("12:00:00")))});
        caseWorld.store(scheduleRow(QStringLiteral("s"), at("11:00:00"), at("11:01:00"), true));
        caseWorld.startPlayer();
        caseWorld.advanceTo(at(c.commandAt));
        // Several cases expect few starts or none, which would also hold if x had never been
        // playing; this rules that out. The recording is then cleared so that starts from before
        // the command do not count.
        ASSERT_TRUE(caseWorld.controller->isScheduleOnScreen());
        caseWorld.screen.clear();
        caseWorld.controller->remoteCommandHandler().handleMessage(
            command("updateSchedule", {c.schedule}));
        caseWorld.advanceTo(at(c.until));
        Starts starts;
        for (const auto& event : caseWorld.screen) {
            if (event.kind == ScheduleWorld::ScreenEvent::Start) {
                starts.emplace_back(event.scheduleId.toStdString(), event.at);
            }
        }
        // Compares ids together with exact times, so a start that comes twice, late or for the
        // wrong schedule fails, as does one that is missing.
        EXPECT_EQ(starts, c.starts) << caseWorld.describePlays().toStdString();
    }
}

// The re-layout shows the schedule on screen with the layout the update stored for it.
TEST_F(Controller, TheReLayoutShowsTheUpdatedLayout) {
    world.controller->mergeSchedules(
        {talvo::ScheduleModel::fromJson(scheduleRecord("x", at("10:00:00"), at("12:00:00")))});
    world.startPlayer();
    world.advanceTo(at("10:30:00"));
    ASSERT_FALSE(world.screen.empty());
    // Confirms that the first layout carried "p-x", so that finding "p-new" later proves a change.
    EXPECT_TRUE(world.screen.back().payload.contains(QLatin1String("p-x")));
    world.controller->remoteCommandHandler().handleMessage(
        command("updateSchedule", {scheduleRecord("x", at("10:00:00"), at("12:00:00"), "p-new")}));
    // One second beyond the expected re-layout at 10:30:01, so the last event must be that start,
    // and any further event after it would be noticed.
    world.advanceTo(at("10:30:02"));
    ASSERT_EQ(world.screen.back().kind, ScheduleWorld::ScreenEvent::Start);
    EXPECT_EQ(world.screen.back().at, at("10:30:01"));
    EXPECT_TRUE(world.screen.back().payload.contains(QLatin1String("p-new")))
        << world.screen.back().payload.toStdString();
}

}  // namespace
