// The controller's whole start against real peers: the development backend (reports, schedule
// fetch, screenshot upload, the search cluster's document endpoint) and a mosquitto broker over
// TLS, to which a separate client publishes the commands.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/backend/api_schedule_isolates_manager.h"
#include "core/backend/content_folder.h"
#include "core/playback/content_display_view_model.h"
#include "core/remote/mqtt_service.h"
#include "core/runtime/tls.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/startup/player_config.h"
#include "core/store/local_data_base.h"
#include "platform/connectivity_notifier.h"
#include "support/dev_backend_process.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

using Json = DevBackendProcess::Json;

constexpr const char* kDevice = "remote-device-1";
constexpr const char* kDeviceId = "dev-r";
constexpr const char* kAccess = "remote-access-1";
constexpr const char* kRefresh = "remote-refresh-1";
const QString kBrokerUser = QStringLiteral("talvo");
const QString kBrokerPassword = QStringLiteral("broker-Pa55-test");

class WiredNotifier final : public ConnectivityNotifier {
  public:
    QStringList connectionKinds() const override { return {QStringLiteral("ethernet")}; }
};

Json scenario() {
    Json s = Json::object();
    s["devices"] = Json::array({Json{{"deviceSystemId", kDevice}, {"id", kDeviceId}}});
    s["tokens"] = Json{
        {"preset", Json::array({Json{
                       {"deviceSystemId", kDevice}, {"access", kAccess}, {"refresh", kRefresh}}})}};
    s["search"] = Json{{"user", "log-writer"}, {"password", "log-Pa55-test"}};
    s["schedules"] = Json::array(
        {Json{{"id", "s1"},
              {"partitions",
               Json::array({Json{{"id", "s1-p"},
                                 {"items", Json::array({Json{{"url", "https://example.org/"},
                                                             {"type", "url"}}})}}})}}});
    return s;
}

class ControllerRemoteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
        CacheHelper::setString(QString::fromLatin1(prefs::kBearerToken), kAccess);
        CacheHelper::setString(QString::fromLatin1(prefs::kRefreshToken), kRefresh);
        CacheHelper::setBool(QString::fromLatin1(prefs::kIsActivate), true);
        CacheHelper::setString(QString::fromLatin1(prefs::kId), kDeviceId);
        CacheHelper::setString(QString::fromLatin1(prefs::kCompany), "acme");

        m_broker = std::make_unique<MosquittoBroker>(TestCa::shared().localhost().certFile,
                                                     TestCa::shared().localhost().keyFile,
                                                     kBrokerUser, kBrokerPassword);
        m_broker->start();
        // The backend sends remote commands through the same broker.
        const QString brokerPassword = m_dir.filePath(QStringLiteral("broker-password"));
        QFile passwordFile(brokerPassword);
        ASSERT_TRUE(passwordFile.open(QIODevice::WriteOnly));
        passwordFile.write(kBrokerPassword.toUtf8() + '\n');
        passwordFile.close();
        m_backend.setExtraArguments({"--mqtt-host", "localhost", "--mqtt-port",
                                     QString::number(m_broker->port()), "--mqtt-user", kBrokerUser,
                                     "--mqtt-password-file", brokerPassword, "--mqtt-ca",
                                     TestCa::shared().caFile()});
        QString error;
        ASSERT_TRUE(m_backend.start(scenario(), {}, &error)) << error.toStdString();
        m_backendStarted = true;

        // One trust file for both peers, as an installation would configure it.
        const QString trust = m_dir.filePath(QStringLiteral("trust.pem"));
        QFile out(trust);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        for (const QString& ca : {devBackendMaterial().caFile, TestCa::shared().caFile()}) {
            QFile in(ca);
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            out.write(in.readAll());
        }
        out.close();
        tls::setExtraCaFile(trust);

        const std::string origin = m_backend.origin();
        m_config.app.baseUrl = QString::fromStdString(m_backend.playerUrl());
        m_config.app.cmsUrl = QString::fromStdString(m_backend.cmsUrl());
        m_config.app.mqttBaseUrl = QStringLiteral("localhost");
        m_config.app.elasticUrl = QString::fromStdString(origin);
        m_config.app.elasticLogUserName = QStringLiteral("log-writer");
        m_config.app.elasticLogPassword = QStringLiteral("log-Pa55-test");
        m_config.mqttPort = m_broker->port();
        m_config.mqttUserName = kBrokerUser;
        m_config.mqttPassword = kBrokerPassword;
        m_config.caFile = trust;
        AppConfig::create(m_config.app);
    }

    void TearDown() override {
        m_controller.reset();
        m_runner.reset();
        m_broker.reset();
        if (m_backendStarted) {
            m_backend.stop();
        }
        CacheHelper::close();
        tls::setExtraCaFile(QString());
        AppConfig::create({});
    }

    // `realIngestion`: fetched and commanded schedules are stored (else fetch cycles are counted).
    void startController(bool realIngestion = false) {
        m_runner = std::make_unique<FetchLocalScheduleIsolateManager>(m_clock, m_timers);
        ScreenOperations screen;
        screen.finishSchedule = [this] { m_screen.push_back("finishSchedule"); };
        screen.getInternetStatus = [] {};
        screen.getUpdateContentList = [](const QString&) {};
        screen.goToSplash = [this] { m_screen.push_back("goToSplash"); };
        screen.startContentCycle = [this](const QString&) {
            m_screen.push_back("startContentCycle " +
                               m_controller->scheduleModel.scheduleId.toStdString());
        };
        screen.takeScreenShot = [this](std::function<void(const QString&)> done) {
            m_screen.push_back("takeScreenShot");
            const QString path = m_dir.filePath(QStringLiteral("shot.png"));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("\x89PNG\r\n\x1a\n", 8) != 8) {
                done(QStringLiteral("error"));
                return;
            }
            file.close();
            done(path);
        };
        ContentDisplayServices services;
        services.clock = &m_clock;
        services.runner = m_runner.get();
        services.start.config = &m_config;
        services.start.checkInternetConnectivity = [](std::function<void(bool)> done) {
            done(true);
        };
        services.start.notifier = &m_notifier;
        services.start.lookup = [](const QString&, std::function<void(bool)> done) { done(true); };
        services.start.displayMetrics = [] { return DisplayMetrics{1920, 1080, 1}; };
        services.backend.fetchPause = m_fetchPause;
        m_controller = std::make_unique<ContentDisplayViewModel>(screen, services);
        if (!realIngestion) {
            m_controller->scheduleCollectionFunction = [this] {
                ++m_ingestions;
                m_controller->backend().isCollectingSchedules = false;
            };
        }
        m_controller->initFunction([this] { m_started = true; });
    }

    // Ends the controller and its runner, as a restart of the player would.
    void stopController() {
        m_controller.reset();
        m_runner.reset();
        m_started = false;
    }

    // Waits for `done`, running the runner's due timers (virtual time standing at now).
    bool waitWithRunner(const std::function<bool()>& done, int timeoutMs = 30000) {
        return waitFor(
            [&] {
                m_timers.runDue();
                return done();
            },
            timeoutMs);
    }

    std::vector<std::string> storedIds() const {
        std::vector<std::string> ids;
        LocalDataBase db;
        db.initializeDatabase();
        for (const auto& row : db.retrieveSchedules()) {
            ids.push_back(row.scheduleId.toStdString());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The player, restarted while the schedule list fails as `fault` says, gets an update for C
    // over the broker: A (on screen) and B, stored by an earlier run, stay with C.
    void updateWhileTheListFails(const Json& fault);

    MqttService* session() const { return dynamic_cast<MqttService*>(m_controller->mqttService); }

    bool publish(const QString& message) const {
        return m_broker->publish(QStringLiteral("device/") + QLatin1String(kDeviceId), message);
    }

    Json recorded(const std::string& endpoint) const { return m_backend.requests(endpoint); }

    // The activity types that reached the search cluster.
    std::vector<std::string> loggedActivities() const {
        std::vector<std::string> types;
        for (const auto& request : recorded("search")) {
            if (request.contains("body") && request["body"].is_object()) {
                types.push_back(request["body"].value("activityType", ""));
            }
        }
        return types;
    }

    bool logged(const std::string& type) const {
        const auto types = loggedActivities();
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    QTemporaryDir m_dir;
    DevBackendProcess m_backend;
    bool m_backendStarted = false;
    std::unique_ptr<MosquittoBroker> m_broker;
    PlayerConfig m_config;
    WiredNotifier m_notifier;
    FakeClock m_clock{QDateTime::currentDateTime()};
    FakeTimers m_timers{m_clock};
    std::unique_ptr<FetchLocalScheduleIsolateManager> m_runner;
    std::unique_ptr<ContentDisplayViewModel> m_controller;
    std::vector<std::string> m_screen;
    int m_ingestions = 0;
    bool m_started = false;
    std::chrono::milliseconds m_fetchPause = ApiScheduleIsolatesManager::kCyclePause;
};

TEST_F(ControllerRemoteTest, StartsInOrderAndAScreenshotRequestIsCapturedAndUploaded) {
    startController();
    ASSERT_TRUE(waitFor([&] { return m_started; }, 20000));
    EXPECT_TRUE(m_controller->isInternet);
    ASSERT_NE(m_controller->localDb, nullptr);
    EXPECT_TRUE(m_controller->localDb->isOpen());

    // The device report, the storage report and the fetch all reach the backend. Their order is
    // not asserted here: the connectivity listener's first value may itself fetch (and report)
    // before the start sequence gets there. The start sequence's own order is checked with fakes
    // in ControllerStart.RunsEveryStepInOrderWhicheverStepFails.
    ASSERT_TRUE(waitFor([&] { return m_ingestions > 0; }, 20000));
    const Json device = recorded("devices/deviceInfo/");
    const Json storage = recorded("devices/updateDeviceStorageInfo");
    const Json pages = recorded("schedules/content-layouts");
    ASSERT_FALSE(device.empty());
    ASSERT_FALSE(storage.empty());
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(device[0]["status"], 200);
    // The start does not wait for the report's answer: it is taken in when it arrives.
    EXPECT_TRUE(waitFor([&] { return m_controller->deviceInfoStatus(); }, 20000));

    // The broker session comes up and holds the device's topic.
    ASSERT_NE(session(), nullptr);
    ASSERT_TRUE(waitFor([&] { return session()->isConnected(); }, 20000));
    EXPECT_EQ(session()->subscribedTopics(),
              QStringList{QStringLiteral("device/") + QLatin1String(kDeviceId)});

    // A screenshot request from another client: captured, uploaded, logged.
    ASSERT_TRUE(publish(QStringLiteral(
        R"(data: {"type":"Snapshot","Snapshot":{"request_id":"req-9","device":"dev-r"}})")));
    ASSERT_TRUE(waitFor([&] { return !recorded("snapshot").empty(); }, 20000));
    const Json upload = recorded("snapshot")[0];
    EXPECT_EQ(upload["path"], "/player/v1/snapshot/req-9");
    EXPECT_EQ(upload["status"], 200);
    EXPECT_EQ(upload["form"]["device"], "dev-r");
    EXPECT_EQ(m_screen, std::vector<std::string>{"takeScreenShot"});
    ASSERT_TRUE(waitFor([&] { return logged("Snapshot Received"); }, 20000));
    EXPECT_EQ(recorded("search").back()["authOk"], true);
}

// A backend that takes the device report and never answers it holds back neither the storage
// report, the fetch nor the broker session: the start sequence ends while the report still hangs.
TEST_F(ControllerRemoteTest, AHangingDeviceReportHoldsBackNoLaterStep) {
    Json hanging = scenario();
    hanging["faults"] = Json::array({Json{{"endpoint", "devices/deviceInfo/"}, {"hang", true}}});
    std::string error;
    ASSERT_TRUE(m_backend.replaceScenario(hanging, &error)) << error;
    startController();
    ASSERT_TRUE(waitFor([&] { return m_started; }, 20000)) << "the start waits for the report";
    ASSERT_TRUE(waitFor([&] { return session()->isConnected(); }, 20000));
    ASSERT_TRUE(waitFor(
        [&] {
            return !recorded("devices/updateDeviceStorageInfo").empty() &&
                   !recorded("schedules/content-layouts").empty() && m_ingestions > 0;
        },
        20000));
    // The report reached the backend and is still without an answer.
    const Json device = recorded("devices/deviceInfo/");
    ASSERT_FALSE(device.empty());
    EXPECT_TRUE(device[0]["status"].is_null());
    EXPECT_FALSE(m_controller->deviceInfoStatus());
}

TEST_F(ControllerRemoteTest, ACancelCommandCancelsTheStoredScheduleAndIsLogged) {
    startController();
    ASSERT_TRUE(waitFor([&] { return m_started && session()->isConnected(); }, 20000));
    ScheduleLocalDbModel row;
    row.scheduleId = QStringLiteral("s-cancel");
    row.scheduleName = QStringLiteral("to cancel");
    row.scheduleTimeStamp = QStringLiteral("ts-cancel");
    row.startDateUTC = QStringLiteral("2035-01-01T00:00:00.000Z");
    row.endDateUTC = QStringLiteral("2035-01-01T01:00:00.000Z");
    row.timeDifferenceInSec = QStringLiteral("3656");
    row.dynamicLayout = QStringLiteral("[]");
    m_controller->localDb->insertSchedules(row);

    ASSERT_TRUE(
        publish(QStringLiteral(R"(data: {"type":"cancelSchedule","schedule_id":"s-cancel"})")));
    const auto cancelled = [&] {
        for (const auto& stored : m_controller->localDb->retrieveSchedules()) {
            if (stored.scheduleId == QLatin1String("s-cancel")) {
                return stored.isCancelled;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor(cancelled, 20000));
    ASSERT_TRUE(waitFor([&] { return logged("Schedule Cancelled"); }, 20000));
}

TEST_F(ControllerRemoteTest, ADeviceDeleteCommandWipesTheDeviceBackToActivation) {
    // Media of the current owner, which the wipe must not leave behind.
    const QString media = ContentFolder::localPath(QStringLiteral("clip.mp4"));
    QDir().mkpath(ContentFolder::path());
    QFile file(media);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("video");
    file.close();
    startController();
    ASSERT_TRUE(waitFor([&] { return m_started && session()->isConnected(); }, 20000));
    // A message on another topic is not a command.
    ASSERT_TRUE(m_broker->publish(QStringLiteral("device/someone-else"),
                                  QStringLiteral(R"({"type":"deviceDelete"})")));
    ASSERT_TRUE(publish(QStringLiteral(R"({"type":"deviceDelete"})")));
    ASSERT_TRUE(waitFor([&] { return !m_screen.empty(); }, 20000));
    EXPECT_EQ(m_screen, std::vector<std::string>{"goToSplash"});
    EXPECT_FALSE(CacheHelper::getPrefs(QString::fromLatin1(prefs::kIsActivate)).isValid());
    EXPECT_FALSE(CacheHelper::getPrefs(QString::fromLatin1(prefs::kId)).isValid());
    EXPECT_FALSE(QFile::exists(media));
}

Json webPartition(const std::string& id) {
    return Json{{"id", id},
                {"items", Json::array({Json{{"url", "https://example.org/"}, {"type", "url"}}})}};
}

// A running now, B later.
Json timetableAB() {
    return Json::array(
        {Json{{"id", "A"}, {"start", "-10m"}, {"end", "+2h"}, {"partitions", {webPartition("a")}}},
         Json{{"id", "B"}, {"start", "+3h"}, {"end", "+4h"}, {"partitions", {webPartition("b")}}}});
}

void ControllerRemoteTest::updateWhileTheListFails(const Json& fault) {
    // An earlier run stores A (page 1) and B (page 2).
    Json s = scenario();
    s["pageSize"] = 1;
    s["schedules"] = timetableAB();
    std::string error;
    ASSERT_TRUE(m_backend.replaceScenario(s, &error)) << error;
    startController(true);
    ASSERT_TRUE(waitWithRunner([&] {
        return storedIds() == std::vector<std::string>{"A", "B"};
    })) << ::testing::PrintToString(storedIds());
    stopController();

    // Restarted while the schedule list fails.
    s["faults"] = Json::array({fault});
    ASSERT_TRUE(m_backend.replaceScenario(s, &error)) << error;
    m_backend.reset();
    m_screen.clear();
    startController(true);
    ASSERT_TRUE(waitWithRunner([&] {
        return m_started && session()->isConnected() && m_runner->isRunnerPlaying() &&
               m_runner->tempScheduleId() == QLatin1String("A") &&
               !recorded("schedules/content-layouts").empty();
    }));
    ASSERT_TRUE(waitWithRunner([&] {
        for (const auto& request : recorded("schedules/content-layouts")) {
            if (request["status"] == 502) {
                return true;
            }
        }
        return false;
    }));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto utc = [](const QDateTime& at) {
        return at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")).toStdString();
    };
    const Json c{{"schedule_id", "C"},
                 {"schedule_name", "C name"},
                 {"_id", "ts-C"},
                 {"start_date_utc", utc(now.addSecs(5 * 3600))},
                 {"end_date_utc", utc(now.addSecs(6 * 3600))},
                 {"is_cancelled", {{"status", false}}},
                 {"special", false},
                 {"grid_layout", Json::array()},
                 {"contentListDetails", Json::array()}};
    const Json command{{"type", "updateSchedule"}, {"schedules", Json::array({c})}};
    ASSERT_TRUE(publish(QStringLiteral("data: ") + QString::fromStdString(command.dump())));
    ASSERT_TRUE(waitWithRunner([&] { return logged("Schedule Updated"); }));
    ASSERT_TRUE(waitWithRunner([&] {
        return storedIds() == std::vector<std::string>{"A", "B", "C"};
    })) << ::testing::PrintToString(storedIds());
    // The update clears the screen and lays A out again a second later; A plays on.
    ASSERT_TRUE(waitWithRunner([&] { return m_screen.back() == "startContentCycle A"; }));
    EXPECT_TRUE(m_runner->isRunnerPlaying());
    EXPECT_EQ(m_runner->tempScheduleId(), "A");
    EXPECT_EQ(std::count(m_screen.begin(), m_screen.end(), "finishSchedule"), 1);
}

// A remote command merges into the stored timetable; neither a start whose fetch fails nor a
// fetch that fails on a later page lets it shrink the store to the command's schedules.
TEST_F(ControllerRemoteTest, AnUpdateWhileTheScheduleListFailsFromTheStartKeepsTheTimetable) {
    updateWhileTheListFails(Json{{"endpoint", "schedules/content-layouts"}, {"status", 502}});
}

TEST_F(ControllerRemoteTest, AnUpdateWhileTheScheduleListFailsOnPage2KeepsTheTimetable) {
    updateWhileTheListFails(
        Json{{"endpoint", "schedules/content-layouts"}, {"page", "2"}, {"status", 502}});
}

// The development backend shows it on its own: its admin request makes page 2 of the schedule
// list fail and, once the player's next fetch cycle has met that, sends the update command.
TEST_F(ControllerRemoteTest, TheDevelopmentBackendShowsAnUpdateDuringAnOutage) {
    Json s = scenario();
    s["schedules"] = timetableAB();
    std::string error;
    ASSERT_TRUE(m_backend.replaceScenario(s, &error)) << error;
    m_fetchPause = std::chrono::seconds(2);
    startController(true);
    ASSERT_TRUE(waitWithRunner([&] {
        return m_started && session()->isConnected() && m_runner->isRunnerPlaying() &&
               storedIds() == std::vector<std::string>{"A", "B"};
    }));

    // The request answers once the command is sent; the player runs meanwhile.
    auto pending = std::async(std::launch::async, [this] {
        return m_backend.request(
            "POST", "/__admin/outage-update?failPage=2&device=" + std::string(kDeviceId), {}, {},
            "application/json", 120000);
    });
    ASSERT_TRUE(waitWithRunner(
        [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        130000));
    const auto reply = pending.get();
    ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer["published"], Json::array({std::string("device/") + kDeviceId}));
    EXPECT_EQ(answer["schedule"]["schedule_id"], "outage-update");

    ASSERT_TRUE(waitWithRunner([&] {
        return storedIds() == std::vector<std::string>{"A", "B", "outage-update"};
    })) << ::testing::PrintToString(storedIds());
    EXPECT_TRUE(m_runner->isRunnerPlaying());
    EXPECT_EQ(m_runner->tempScheduleId(), "A");
    bool page2Failed = false;
    for (const auto& request : recorded("schedules/content-layouts")) {
        page2Failed = page2Failed || (request["query"]["page"] == "2" && request["status"] == 502);
    }
    EXPECT_TRUE(page2Failed);
}

// Whoever can publish on the device's topic: a retained message nested 50,000 lists deep (which
// used to end the process at every start), a message over the size limit, command words inside a
// schedule's name, and a screenshot request id that climbs out of the upload path. Each is dropped
// or taken for what it is, and the player goes on.
TEST_F(ControllerRemoteTest, HostileCommandsAreDroppedOrTakenForWhatTheyAre) {
    constexpr qint64 kLimit = 128 * 1024;  // the deep message (100 KB) is within it
    m_config.mqttMaxMessageBytes = kLimit;
    const QString topic = QStringLiteral("device/") + QLatin1String(kDeviceId);
    const QByteArray deep = R"({"type":"Snapshot","Snapshot":{"request_id":)" +
                            QByteArray(50000, '[') + "1" + QByteArray(50000, ']') +
                            R"(,"device":"d"}})";
    ASSERT_TRUE(m_broker->publishBytes(topic, deep, true));
    LogCapture log;
    startController();
    ASSERT_TRUE(waitFor([&] { return m_started && session()->isConnected(); }, 20000));
    ASSERT_TRUE(
        waitFor([&] { return !log.linesWith(QStringLiteral("nested deeper")).isEmpty(); }, 20000))
        << "the retained message did not arrive";

    ASSERT_TRUE(
        m_broker->publishBytes(topic, QByteArray(kLimit, ' ') + R"({"type":"deviceDelete"})"));
    ASSERT_TRUE(publish(QStringLiteral(
        R"({"type":"CreateSchedule","schedules":[{"schedule_id":"s-hostile","schedule_name":)"
        R"("deviceDelete demo, Snapshot","start_date_utc":"2035-01-01T08:00:00Z",)"
        R"("end_date_utc":"2035-01-01T09:00:00Z"}]})")));
    const auto created = [&] {
        for (const auto& row : m_controller->localDb->retrieveSchedules()) {
            if (row.scheduleId == QLatin1String("s-hostile")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor(created, 20000));
    ASSERT_TRUE(publish(QStringLiteral(
        R"({"type":"Snapshot","Snapshot":{"request_id":"../devices/activate","device":"d"}})")));
    ASSERT_TRUE(waitFor([&] { return !recorded("snapshot").empty(); }, 20000));

    const Json uploads = recorded("snapshot");
    ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
    EXPECT_EQ(uploads[0]["path"], "/player/v1/snapshot/../devices/activate");  // as decoded
    EXPECT_TRUE(recorded("devices/activate").empty());
    EXPECT_EQ(m_screen, std::vector<std::string>{"takeScreenShot"});
    EXPECT_TRUE(CacheHelper::getPrefs(QString::fromLatin1(prefs::kIsActivate)).toBool());
    EXPECT_EQ(log.linesWith(QStringLiteral("over the limit")).size(), 1)
        << log.joined().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("nested deeper")).size(), 1)
        << log.joined().toStdString();
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
