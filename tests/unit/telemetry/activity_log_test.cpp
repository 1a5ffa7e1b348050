#include "core/telemetry/activity_log.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/telemetry/elastic_client.h"
#include "core/telemetry/log_document.h"
#include "platform/secret_protector.h"
#include "support/fake_clock.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo {
namespace {

using nlohmann::ordered_json;
using test::FakeClock;
using test::FakeTimers;
using test::HttpsFakeServer;
using test::TestCa;

const char kUser[] = "log-writer";
const char kPassword[] = "p:ss w\xc3\xb6rd";  // a colon and a non-ASCII letter

std::vector<std::string> keysOf(const ordered_json& document) {
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

ordered_json scheduleDocument(const std::string& activity) {
    ordered_json document;
    document["logType"] = "Schedule Started";
    document["activityType"] = activity;
    document["logStatus"] = "INFO";
    document["deviceId"] = "dev-1";
    document["company"] = "co-1";
    document["scheduleId"] = "s-1";
    document["scheduleName"] = "Morning";
    document["logIndex"] = "player-app-activity-logs-v2";
    document["currentTime"] = "2026-01-01T10:00:00.000Z";
    return document;
}

class ActivityLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApp();
        ASSERT_TRUE(m_dir.isValid());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")),
                          makeSecretProtector(m_dir.filePath(QStringLiteral("keys"))));
        tls::setExtraCaFile(TestCa::shared().caFile());
        m_server.onPattern("POST", "/.*", [this](const httplib::Request&, httplib::Response& res) {
            res.status = m_status.load();
            res.set_content("{\"result\":\"created\"}", "application/json");
        });
        m_server.start();
    }
    void TearDown() override {
        m_log.reset();
        m_server.stop();
        tls::setExtraCaFile(QString());
        CacheHelper::close();
    }

    ActivityLog& makeLog(LocalLogKeep::Options options = {}, QString url = {}) {
        m_log.reset();
        ElasticClient::Settings cluster{url.isEmpty() ? m_server.baseUrl() : url,
                                        QString::fromUtf8(kUser), QString::fromUtf8(kPassword),
                                        std::chrono::seconds(10)};
        m_log = std::make_unique<ActivityLog>(
            cluster, ActivityLog::Services{&m_clock, &m_timers, [this] { return m_online; }},
            options);
        return *m_log;
    }

    bool waitIdle() {
        return test::waitFor([this] { return m_log->pendingSends() == 0; });
    }

    ordered_json stored() const {
        const QString text = CacheHelper::getString(QLatin1String(prefs::kStoredLogs));
        return text.isEmpty() ? ordered_json() : ordered_json::parse(text.toStdString());
    }

    QTemporaryDir m_dir;
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    HttpsFakeServer m_server;
    std::atomic<int> m_status{201};
    bool m_online = true;
    std::unique_ptr<ActivityLog> m_log;
};

TEST_F(ActivityLogTest, PlayerScreenDocumentIsSentWithKeyOrderAuthorizationAndPath) {
    ActivityLog& log = makeLog();
    log.elasticLogActivity(
        {LogDocument::playerScreen(QStringLiteral("Schedule Updated"), QStringLiteral("dev-1"),
                                   QStringLiteral("co-1"), m_clock)});
    ASSERT_TRUE(waitIdle());
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];

    const std::string prefix = "/player-app-activity-logs-v2/_doc/" +
                               std::to_string(m_clock.now().toMSecsSinceEpoch()) + "-";
    EXPECT_EQ(request.path.rfind(prefix, 0), 0u) << request.path;
    EXPECT_EQ(request.header("Authorization"),
              "Basic " + QByteArray(QByteArray(kUser) + ":" + kPassword).toBase64().toStdString());
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    const ordered_json body = ordered_json::parse(request.body);
    EXPECT_EQ(keysOf(body),
              (std::vector<std::string>{"logType", "activityType", "logStatus", "deviceId",
                                        "company", "logIndex", "currentTime"}));
    EXPECT_EQ(body["logType"], "Player-Screen");
    EXPECT_EQ(body["activityType"], "Schedule Updated");
    EXPECT_EQ(body["logStatus"], "INFO");
    EXPECT_EQ(body["currentTime"], m_clock.now().toUTC().toString(Qt::ISODateWithMs).toStdString());
    EXPECT_EQ(log.keep().size(), 0u);
}

TEST_F(ActivityLogTest, DocumentKeyOrderSurvivesTheWireAndTheKeep) {
    ordered_json playback = scheduleDocument("Play Started");
    playback.erase("scheduleId");
    playback.erase("scheduleName");
    playback["scheduleId"] = "s-1";
    playback["scheduleName"] = "Morning";
    playback["contentId"] = "c-9";
    playback["contentName"] = "Promo";

    ActivityLog& log = makeLog();
    log.elasticLogFunction(playback);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(m_server.requestCount(), 1u);
    EXPECT_EQ(keysOf(ordered_json::parse(m_server.requests()[0].body)), keysOf(playback));

    m_online = false;
    log.elasticLogFunction(playback);
    log.flush();
    ASSERT_TRUE(stored().is_array());
    EXPECT_EQ(keysOf(stored()[0]), keysOf(playback));
}

TEST_F(ActivityLogTest, ClusterAddressPathIsKeptAndNamesCannotAddSegments) {
    const QUrl url = ElasticClient::documentUrl(QStringLiteral("https://es.example/base"),
                                                QStringLiteral("idx/../x"), QStringLiteral("1-a"));
    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://es.example/base/idx%2F..%2Fx/_doc/1-a"));
    EXPECT_FALSE(ElasticClient::documentUrl(QStringLiteral("http://es.example"),
                                            QStringLiteral("i"), QStringLiteral("1"))
                     .isValid());
}

TEST_F(ActivityLogTest, DocumentsOfTheSameMillisecondGetDistinctIdsAndBothArrive) {
    ActivityLog& log = makeLog();
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    log.elasticLogFunction(scheduleDocument("Schedule Ended"));
    ASSERT_TRUE(waitIdle());
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].path, requests[1].path);
    const std::string ms = std::to_string(m_clock.now().toMSecsSinceEpoch());
    for (const auto& request : requests) {
        const std::string id = request.path.substr(request.path.rfind('/') + 1);
        EXPECT_EQ(id.rfind(ms + "-", 0), 0u) << id;
    }
}

struct StatusCase {
    int status;
    bool sent;
};

class ActivityLogStatus : public ActivityLogTest,
                          public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ActivityLogStatus, OnlyOverloadAndServerErrorsKeepTheDocument) {
    m_status = GetParam().status;
    ActivityLog& log = makeLog();
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    log.elasticLogActivity({scheduleDocument("Play Started")});
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(m_server.requestCount(), 2u);
    EXPECT_EQ(log.keep().size(), GetParam().sent ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ActivityLogStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{201, true},
                                           StatusCase{401, true}, StatusCase{404, true},
                                           StatusCase{429, false}, StatusCase{500, false},
                                           StatusCase{503, false}),
                         [](const auto& caseInfo) {
                             return std::to_string(caseInfo.param.status);
                         });

TEST_F(ActivityLogTest, OfflineDocumentsAreKeptAndResentOnceWhenTheConnectionReturns) {
    ActivityLog& log = makeLog();
    m_online = false;
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    log.elasticLogActivity({scheduleDocument("Play Started"), scheduleDocument("Play Finished")});
    log.syncLocalLogs();  // still offline: nothing goes out
    m_timers.advance(std::chrono::seconds(10));
    EXPECT_EQ(m_server.requestCount(), 0u);
    ASSERT_EQ(stored().size(), 3u);
    EXPECT_EQ(stored()[1]["activityType"], "Play Started");

    m_online = true;
    log.syncLocalLogs();
    log.syncLocalLogs();  // a second return while the first re-send runs sends nothing twice
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(m_server.requestCount(), 3u);
    std::vector<std::string> activities;
    for (const auto& request : m_server.requests()) {
        activities.push_back(ordered_json::parse(request.body)["activityType"].get<std::string>());
    }
    std::sort(activities.begin(), activities.end());
    EXPECT_EQ(activities,
              (std::vector<std::string>{"Play Finished", "Play Started", "Schedule Started"}));
    log.flush();
    EXPECT_FALSE(CacheHelper::getPrefs(QLatin1String(prefs::kStoredLogs)).isValid());
}

TEST_F(ActivityLogTest, FailedResendPutsTheDocumentsBackInTheirPlace) {
    ActivityLog& log = makeLog();
    m_online = false;
    log.elasticLogFunction(scheduleDocument("A"));
    log.elasticLogFunction(scheduleDocument("B"));
    m_online = true;
    m_status = 503;
    log.syncLocalLogs();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(log.keep().waitingCount(), 2u);
    log.flush();
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[0]["activityType"], "A");

    m_status = 200;
    m_server.clearRequests();
    log.syncLocalLogs();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(m_server.requestCount(), 2u);
    EXPECT_EQ(log.keep().size(), 0u);
}

TEST_F(ActivityLogTest, UnreachableClusterKeepsTheDocument) {
    const QString address = m_server.baseUrl();
    m_server.stop();
    ActivityLog& log = makeLog({}, address);
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(log.keep().size(), 1u);
}

TEST_F(ActivityLogTest, PlainHttpAddressSendsNoCredentialsAndKeeps) {
    ActivityLog& log = makeLog({}, QStringLiteral("http://localhost:%1").arg(m_server.port()));
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_EQ(log.keep().size(), 1u);
}

TEST_F(ActivityLogTest, KeepOfAnEarlierRunIsMergedAndSurvivesARestartDuringResend) {
    ordered_json earlier = ordered_json::array({scheduleDocument("Earlier")});
    CacheHelper::setString(QLatin1String(prefs::kStoredLogs),
                           QString::fromStdString(earlier.dump()));

    m_online = false;
    makeLog().elasticLogFunction(scheduleDocument("Now"));
    m_log->flush();
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[0]["activityType"], "Earlier");
    EXPECT_EQ(stored()[1]["activityType"], "Now");

    // The process ends while the re-send is under way: nothing is lost.
    m_online = true;
    m_status = 200;
    m_server.stop();  // no answer will come
    m_log->syncLocalLogs();
    m_log.reset();
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(makeLog().keep().waitingCount(), 2u);
}

TEST_F(ActivityLogTest, KeepIsBoundedOldestFirstAndWrittenInBatches) {
    m_online = false;
    ActivityLog& log = makeLog(LocalLogKeep::Options{3, std::chrono::seconds(10), 4});
    for (const char* name : {"1", "2", "3"}) {
        log.elasticLogFunction(scheduleDocument(name));
    }
    EXPECT_FALSE(CacheHelper::getPrefs(QLatin1String(prefs::kStoredLogs)).isValid())
        << "written on every event";
    log.elasticLogFunction(scheduleDocument("4"));  // fourth change: a batch is written
    ASSERT_EQ(stored().size(), 3u);
    log.elasticLogFunction(scheduleDocument("5"));
    EXPECT_EQ(stored()[0]["activityType"], "2");
    m_timers.advance(std::chrono::seconds(10));
    EXPECT_EQ(stored()[0]["activityType"], "3");
    EXPECT_EQ(stored()[2]["activityType"], "5");
    EXPECT_EQ(log.keep().droppedCount(), 2u);
}

TEST_F(ActivityLogTest, UnreadableStoredKeepIsSetAsideNotOverwritten) {
    CacheHelper::setString(QLatin1String(prefs::kStoredLogs), QStringLiteral("{not json"));
    m_online = false;
    makeLog().elasticLogFunction(scheduleDocument("Now"));
    m_log->flush();
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("storedLogs.unreadable")),
              QStringLiteral("{not json"));
    EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace talvo
