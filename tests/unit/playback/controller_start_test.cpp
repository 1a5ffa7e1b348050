#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/playback/content_display_view_model.h"
#include "core/runtime/jitter.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"
#include "core/store/schedule_local_db_model.h"
#include "core/telemetry/activity_logger.h"
#include "core/telemetry/connectivity_listener.h"
#include "platform/connectivity_notifier.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

namespace talvo {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeTimers;

class Logger final : public ActivityLogger {
  public:
    void elasticLogFunction(const Json& document) override { direct.push_back(document); }
    void elasticLogActivity(const QList<Json>& documents) override { batches.push_back(documents); }
    void syncLocalLogs() override { ++syncs; }

    QStringList batchTypes() const {
        QStringList types;
        for (const auto& batch : batches) {
            for (const auto& document : batch) {
                types << QString::fromStdString(document.value("activityType", ""));
            }
        }
        return types;
    }

    std::vector<Json> direct;
    std::vector<QList<Json>> batches;
    int syncs = 0;
};

class FakeNotifier final : public ConnectivityNotifier {
  public:
    QStringList connectionKinds() const override { return kinds; }
    void change(QStringList next) {
        kinds = std::move(next);
        emit changed(kinds);
    }
    QStringList kinds{QStringLiteral("none")};
};

class ControllerStart : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApp();
        ASSERT_TRUE(m_dataDir.isValid());
        Paths::setDataDir(m_dataDir.path());
        AppConfig::Settings settings;
        // Nothing listens there: any request the test does not replace fails at once.
        settings.baseUrl = QStringLiteral("https://127.0.0.1:9/player/v1/");
        settings.elasticActivityIndex = QStringLiteral("player-app-activity-logs-v2");
        AppConfig::create(settings);
        CacheHelper::init();
        CacheHelper::setString(QStringLiteral("id"), QStringLiteral("device-7"));
        CacheHelper::setString(QStringLiteral("company"), QStringLiteral("acme"));
        m_runner = std::make_unique<FetchLocalScheduleIsolateManager>(m_clock, m_timers);
    }
    void TearDown() override {
        m_controller.reset();
        m_runner.reset();
        CacheHelper::close();
    }

    ScreenOperations screen() {
        ScreenOperations ops;
        ops.finishSchedule = [this] { calls << QStringLiteral("finishSchedule"); };
        ops.getInternetStatus = [this] {
            calls << QStringLiteral("getInternetStatus ") + (m_controller->isInternet
                                                                 ? QStringLiteral("online")
                                                                 : QStringLiteral("offline"));
        };
        ops.getUpdateContentList = [](const QString&) {};
        ops.goToSplash = [] {};
        ops.startContentCycle = [](const QString&) {};
        ops.takeScreenShot = [](const std::function<void(const QString&)>& done) {
            done(QStringLiteral("error"));
        };
        return ops;
    }

    // Every step recorded; `failing` throws after recording; the check answers `online`.
    ControllerStartServices::Steps recordedSteps(const QString& failing = {}, bool online = true) {
        const auto step = [this, failing](const QString& name) {
            calls << name;
            if (name == failing) {
                throw std::runtime_error("step failed on purpose");
            }
        };
        ControllerStartServices::Steps steps;
        steps.openDatabase = [step] { step(QStringLiteral("database")); };
        steps.checkInternet = [step, online](std::function<void(bool)> done) {
            step(QStringLiteral("check"));
            done(online);
        };
        steps.startConnectivityListener = [step] { step(QStringLiteral("listener")); };
        steps.sendDeviceReport = [step] { step(QStringLiteral("device report")); };
        steps.startStorageReport = [step] { step(QStringLiteral("storage report")); };
        steps.startScheduleFetch = [step] { step(QStringLiteral("fetch")); };
        steps.startMqtt = [step] { step(QStringLiteral("mqtt")); };
        return steps;
    }

    void make(ControllerStartServices start) {
        ContentDisplayServices services;
        services.clock = &m_clock;
        services.runner = m_runner.get();
        services.activityLogger = &logger;
        services.backend.timers = &m_timers;
        start.timers = &m_timers;
        services.start = std::move(start);
        m_controller = std::make_unique<ContentDisplayViewModel>(screen(), std::move(services));
    }

    void init() {
        m_controller->initFunction([this] { calls << QStringLiteral("started"); });
    }

    // A timetable stored in the data folder, as an earlier run left it.
    static void storeATimetable() {
        LocalDataBase db;
        db.initializeDatabase();
        ScheduleLocalDbModel row;
        row.scheduleId = QStringLiteral("s-1");
        row.scheduleTimeStamp = QStringLiteral("t");
        db.insertSchedules(row);
    }

    QStringList calls;
    Logger logger;
    FakeClock m_clock{QDateTime::fromString(QStringLiteral("2024-06-03T10:00:00Z"), Qt::ISODate)};
    FakeTimers m_timers{m_clock};
    QTemporaryDir m_dataDir;
    std::unique_ptr<FetchLocalScheduleIsolateManager> m_runner;
    std::unique_ptr<ContentDisplayViewModel> m_controller;
};

const QStringList kOrder{
    QStringLiteral("database"),
    QStringLiteral("check"),
    QStringLiteral("getInternetStatus online"),
    QStringLiteral("listener"),
    QStringLiteral("device report"),
    QStringLiteral("storage report"),
    QStringLiteral("fetch"),
    QStringLiteral("mqtt"),
    QStringLiteral("started"),
};

TEST_F(ControllerStart, RunsEveryStepInOrderWhicheverStepFails) {
    // A failing step is logged and the sequence goes on; none stops the ones after it.
    const QStringList failing{QString(),
                              QStringLiteral("database"),
                              QStringLiteral("check"),
                              QStringLiteral("listener"),
                              QStringLiteral("device report"),
                              QStringLiteral("storage report"),
                              QStringLiteral("fetch"),
                              QStringLiteral("mqtt")};
    for (const QString& step : failing) {
        SCOPED_TRACE(step.isEmpty() ? std::string("no step fails") : step.toStdString());
        calls.clear();
        ControllerStartServices start;
        start.steps = recordedSteps(step);
        make(std::move(start));
        init();
        EXPECT_EQ(calls, kOrder);
        EXPECT_TRUE(m_controller->isStarted());
    }
}

// The real device report: the later steps, and so the stored timetable, do not wait for its
// answer (the integration tests hold the answer back at a real backend).
TEST_F(ControllerStart, DoesNotWaitForTheDeviceReportsAnswer) {
    ControllerStartServices start;
    start.steps = recordedSteps();
    start.steps.sendDeviceReport = nullptr;
    start.displayMetrics = [] { return DisplayMetrics{1920, 1080, 1.0}; };
    make(std::move(start));
    init();
    // Every later step has run before the report's worker could answer.
    QStringList expected = kOrder;
    expected.removeAll(QStringLiteral("device report"));
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(m_controller->isStarted());
    EXPECT_FALSE(m_controller->deviceInfoStatus());
}

TEST_F(ControllerStart, OfflineCheckIsOnTheFlagBeforeTheScreenAsks) {
    ControllerStartServices start;
    start.steps = recordedSteps({}, false);
    make(std::move(start));
    std::vector<bool> changes;
    QObject::connect(m_controller.get(), &ContentDisplayViewModel::isInternetChanged,
                     [&changes](bool online) { changes.push_back(online); });
    EXPECT_TRUE(m_controller->isInternet);
    init();
    EXPECT_FALSE(m_controller->isInternet);
    EXPECT_TRUE(calls.contains(QStringLiteral("getInternetStatus offline")));
    EXPECT_EQ(changes, std::vector<bool>{false});
}

TEST_F(ControllerStart, ASecondStartDoesNothing) {
    ControllerStartServices start;
    start.steps = recordedSteps();
    make(std::move(start));
    init();
    init();
    EXPECT_EQ(calls, kOrder);
}

TEST_F(ControllerStart, OpensItsOwnDatabaseHandle) {
    ControllerStartServices start;
    start.steps = recordedSteps();
    start.steps.openDatabase = nullptr;
    make(std::move(start));
    EXPECT_EQ(m_controller->localDb, nullptr);
    init();
    ASSERT_NE(m_controller->localDb, nullptr);
    EXPECT_TRUE(m_controller->localDb->isOpen());
    EXPECT_EQ(m_controller->localDb->scheduleTableName(), "schTable");
    EXPECT_EQ(calls, kOrder.mid(1));
}

TEST_F(ControllerStart, PlayerScreenActivityHasItsKeysInOrder) {
    ControllerStartServices start;
    start.steps = recordedSteps();
    make(std::move(start));
    m_controller->logActivity(QStringLiteral("Schedule Updated"));
    ASSERT_EQ(logger.batches.size(), 1u);
    ASSERT_EQ(logger.batches[0].size(), 1);
    const Json expected = Json::parse(R"({"logType":"Player-Screen",
        "activityType":"Schedule Updated","logStatus":"INFO","deviceId":"device-7",
        "company":"acme","logIndex":"player-app-activity-logs-v2",
        "currentTime":"2024-06-03T10:00:00.000Z"})");
    EXPECT_EQ(logger.batches[0][0].dump(), expected.dump());
    EXPECT_TRUE(logger.direct.empty());
}

// The real listener on a notifier and a resolver that the test drives: a start without network,
// then the link and the name server coming back.
TEST_F(ControllerStart, ConnectivityListenerReactsThroughTheController) {
    FakeNotifier notifier;
    std::vector<std::function<void(bool)>> lookups;
    ControllerStartServices start;
    start.steps = recordedSteps({}, false);
    start.steps.startConnectivityListener = nullptr;
    start.notifier = &notifier;
    start.lookup = [&lookups](const QString&, std::function<void(bool)> done) {
        lookups.push_back(std::move(done));
    };
    make(std::move(start));
    init();

    // The initial value: no connection, without a lookup.
    ASSERT_NE(m_controller->connectivityListener(), nullptr);
    EXPECT_TRUE(lookups.empty());
    EXPECT_FALSE(m_controller->isInternet);
    EXPECT_TRUE(m_controller->connectivityListener()->offlineSince().has_value());
    EXPECT_TRUE(logger.batches.empty());

    // The link comes back, but names do not resolve yet: still offline.
    notifier.change({QStringLiteral("ethernet")});
    ASSERT_EQ(lookups.size(), 1u);
    lookups.back()(false);
    EXPECT_FALSE(m_controller->isInternet);
    EXPECT_EQ(logger.syncs, 0);

    // Without any further link change the monitor checks again, and this time names resolve.
    m_timers.advance(std::chrono::seconds(30));
    ASSERT_EQ(lookups.size(), 2u);
    lookups.back()(true);
    EXPECT_TRUE(m_controller->isInternet);
    EXPECT_FALSE(m_controller->connectivityListener()->offlineSince().has_value());
    // "Device Offline" after the return; the device report was started (the screen gave no size,
    // so nothing went out); the kept logs are sent again and a fetch is under way.
    EXPECT_EQ(logger.batchTypes(), (QStringList{QStringLiteral("Device Offline"),
                                                QStringLiteral("Device Info Received")}));
    EXPECT_EQ(logger.syncs, 1);
    EXPECT_NE(m_controller->backend().apiIsolateManager(), nullptr);
    EXPECT_EQ(calls.filter(QStringLiteral("getInternetStatus")).size(), 4);
}

// After a site-wide power cut every screen comes up in the same second: one with a stored
// timetable plays it at once and fetches after a random pause of up to 30 s, during which the
// connectivity listener's fetch waits too; one with nothing stored, or without jitter, fetches at
// once.
TEST_F(ControllerStart, TheFirstFetchWaitsARandomPauseOnlyWhenATimetableIsStored) {
    struct Case {
        const char* name;
        bool stored;
        int percent;
        bool paused;
    };
    for (const Case c :
         {Case{"stored, 20 %", true, 20, true}, Case{"nothing stored", false, 20, false},
          Case{"stored, 0 %", true, 0, false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dataDir;
        Paths::setDataDir(dataDir.path());
        if (c.stored) {
            storeATimetable();
        }
        m_runner = std::make_unique<FetchLocalScheduleIsolateManager>(m_clock, m_timers);
        Jitter jitter(c.percent, 21);
        FakeNotifier notifier;
        notifier.kinds = {QStringLiteral("ethernet")};
        std::vector<std::function<void(bool)>> lookups;
        ControllerStartServices start;
        start.steps = recordedSteps();
        start.steps.openDatabase = nullptr;
        start.steps.startScheduleFetch = nullptr;
        start.steps.startConnectivityListener = nullptr;
        start.notifier = &notifier;
        start.lookup = [&lookups](const QString&, std::function<void(bool)> done) {
            lookups.push_back(std::move(done));
        };
        start.jitter = &jitter;
        make(std::move(start));
        init();
        // The listener's initial value: online, which asks for a fetch as well.
        ASSERT_EQ(lookups.size(), 1u);
        lookups.back()(true);

        EXPECT_EQ(m_controller->isFirstFetchPaused(), c.paused);
        EXPECT_EQ(m_controller->backend().apiIsolateManager() == nullptr, c.paused);
        if (c.paused) {
            EXPECT_TRUE(m_runner->isRunnerStarted()) << "the stored timetable plays at once";
            m_timers.advance(std::chrono::seconds(30));
            EXPECT_FALSE(m_controller->isFirstFetchPaused());
            EXPECT_NE(m_controller->backend().apiIsolateManager(), nullptr);
        }
        m_controller.reset();
        m_runner.reset();
        m_timers.advance(std::chrono::minutes(10));
    }
}

// A fetch asked for by other means (a remote command, a token refresh) ends the pause: it is the
// first fetch.
TEST_F(ControllerStart, AFetchStartedDuringThePauseEndsIt) {
    storeATimetable();
    Jitter jitter(20, 5);
    ControllerStartServices start;
    start.steps = recordedSteps();
    start.steps.openDatabase = nullptr;
    start.steps.startScheduleFetch = nullptr;
    start.jitter = &jitter;
    make(std::move(start));
    init();
    ASSERT_TRUE(m_controller->isFirstFetchPaused());
    m_controller->fetchScheduleIsolate();
    const auto* first = m_controller->backend().apiIsolateManager();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(m_controller->isFirstFetchPaused());
    m_timers.advance(std::chrono::seconds(31));
    EXPECT_EQ(m_controller->backend().apiIsolateManager(), first) << "no second fetch";
    m_controller.reset();
}

}  // namespace
}  // namespace talvo
