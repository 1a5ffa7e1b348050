/*
 * Runs an ActivityLog against a local HTTPS server and checks which documents arrive there and
 * which stay in the keep, the database file for those that could not be delivered. A test steers
 * the outcome through m_online, m_status and m_beforeAnswer, and moves the pauses between re-sends
 * with a fake clock and fake timers. The requests themselves run in real time, so a test waits
 * until no send is pending before it looks at the results. Settings are prepared before makeLog(),
 * because the log takes over documents stored there when it is built.
 */
#include "core/telemetry/activity_log.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/store/sqlite_connection.h"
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
// The colon is legal because Basic authentication splits at the first one, and the letter takes
// two bytes in UTF-8, so the expected header also depends on the encoding.
const char kPassword[] = "p:ss w\xc3\xb6rd";  // a colon and a non-ASCII letter

// An ordered_json iterates in insertion order, so comparing these lists checks the order of the
// keys as well as their names.
std::vector<std::string> keysOf(const ordered_json& document) {
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// Only the activity differs between two such documents, so the tests use it as the label by which
// they find a document again on the server or in the keep.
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
    // The application object comes first because the network code needs it. The settings have to
    // be ready before a test builds a log, and the extra CA file makes the client accept the test
    // server's certificate.
    void SetUp() override {
        test::qtApp();
        ASSERT_TRUE(m_dir.isValid());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")),
                          makeSecretProtector(m_dir.filePath(QStringLiteral("keys"))));
        tls::setExtraCaFile(TestCa::shared().caFile());
        // The pattern accepts a POST to whatever path, so a wrong address does not fail here.
        // Tests check the path in the recorded requests.
        m_server.onPattern("POST", "/.*",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               if (m_beforeAnswer) {
                                   m_beforeAnswer(req);
                               }
                               // Server threads read the status while the test may change it,
                               // hence the atomic.
                               res.status = m_status.load();
                               res.set_content("{\"result\":\"created\"}", "application/json");
                           });
        m_server.start();
    }
    // Undoes SetUp() in reverse: the log goes before the server it talks to and before the
    // settings it reads. The CA file and the settings are process-wide and would otherwise reach
    // into the next test.
    void TearDown() override {
        m_log.reset();
        m_server.stop();
        tls::setExtraCaFile(QString());
        CacheHelper::close();
    }

    QString keepFile() const { return m_dir.filePath(QStringLiteral("databases/keep.db")); }

    // Builds the log on the same keep file each time, so a second call in one test acts as a
    // restart of the program. It destroys the previous log, and references from an earlier call
    // are no longer valid.
    ActivityLog& makeLog(std::size_t maxDocuments = 20000, QString url = {}) {
        // The old log has to let go of the keep file before the new one opens it. Assigning over
        // it would build the new log first.
        m_log.reset();
        ElasticClient::Settings cluster{url.isEmpty() ? m_server.baseUrl() : url,
                                        QString::fromUtf8(kUser), QString::fromUtf8(kPassword),
                                        std::chrono::seconds(10)};
        ActivityLog::Options options;
        options.keep.filePath = keepFile();
        options.keep.maxDocuments = maxDocuments;
        // The log asks for the connection state through the lambda, so a test can flip m_online at
        // a later point. m_jitter is passed as it is now and has to be set before this call.
        m_log = std::make_unique<ActivityLog>(
            cluster,
            ActivityLog::Services{&m_clock, &m_timers, [this] { return m_online; }, m_jitter},
            options);
        return *m_log;
    }

    // Idle means that no request is under way, not that everything was delivered: after a failed
    // round the documents still sit in the keep.
    bool waitIdle() {
        return test::waitFor([this] { return m_log->pendingSends() == 0; });
    }

    // The kept documents as the database file holds them, oldest first.
    std::vector<ordered_json> kept() const {
        std::vector<ordered_json> documents;
        // A connection of its own sees only what the log has committed, and it also works when the
        // log is already destroyed.
        auto db = SqliteConnection::open(keepFile());
        for (const QVariantMap& row :
             db->query(QStringLiteral("SELECT document FROM keptLogs ORDER BY id"))) {
            documents.push_back(
                ordered_json::parse(row.value("document").toString().toStdString()));
        }
        return documents;
    }
    std::vector<std::string> keptActivities() const {
        std::vector<std::string> names;
        for (const auto& document : kept()) {
            names.push_back(document["activityType"].get<std::string>());
        }
        return names;
    }
    // Lists the documents in the order the server recorded them. Requests sent side by side may
    // arrive in a different order, so tests sort the list where several are under way.
    std::vector<std::string> sentActivities() const {
        std::vector<std::string> names;
        for (const auto& request : m_server.requests()) {
            names.push_back(ordered_json::parse(request.body)["activityType"].get<std::string>());
        }
        return names;
    }
    QByteArray settingsFileText() const {
        // Changed settings may not have reached the file yet, so they are written out before it is
        // read.
        CacheHelper::flush();
        QFile file(m_dir.filePath(QStringLiteral("settings.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Members are destroyed from the bottom up. The log stands last because it holds pointers to
    // the clock and the timers, and the timers stand after the clock they are built on.
    QTemporaryDir m_dir;
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    HttpsFakeServer m_server;
    std::atomic<int> m_status{201};
    // Runs on the server's threads before each answer; set before the first request.
    std::function<void(const httplib::Request&)> m_beforeAnswer;
    bool m_online = true;
    Jitter* m_jitter = nullptr;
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

    // The fake clock stands still during the test, so the milliseconds in the document's id can be
    // worked out afterwards. Only the part up to the dash is fixed, and rfind() with position 0
    // tests for a prefix.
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
    // A delivered document must not stay behind in the keep, or it would be sent again.
    EXPECT_EQ(log.keep().size(), 0u);
}

TEST_F(ActivityLogTest, DocumentKeyOrderSurvivesTheWireAndTheKeep) {
    ordered_json playback = scheduleDocument("Play Started");
    // Erasing and adding the two keys again moves them behind currentTime. The order is then
    // neither alphabetical nor that of scheduleDocument(), so a store that sorts keys would be
    // caught.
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

    // While offline the document goes straight into the keep with no request, so the file can be
    // read at once without waiting.
    m_online = false;
    log.elasticLogFunction(playback);
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(keysOf(kept()[0]), keysOf(playback));
}

TEST_F(ActivityLogTest, ClusterAddressPathIsKeptAndNamesCannotAddSegments) {
    // The slashes in the index name become %2F, so the name stays one path segment. Left as they
    // are, "idx/../x" could be resolved to a different index.
    const QUrl url = ElasticClient::documentUrl(QStringLiteral("https://es.example/base"),
                                                QStringLiteral("idx/../x"), QStringLiteral("1-a"));
    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://es.example/base/idx%2F..%2Fx/_doc/1-a"));
    // A plain http address gives an invalid URL, which is how the log comes to send nothing to
    // such a cluster.
    EXPECT_FALSE(ElasticClient::documentUrl(QStringLiteral("http://es.example"),
                                            QStringLiteral("i"), QStringLiteral("1"))
                     .isValid());
}

// Elasticsearch replaces a document that is written again under the same id, so a bare timestamp
// would lose one of two documents made in the same millisecond.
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

// Here sent means finished with, not accepted: 401 and 404 count as sent, because the log does not
// keep a document after those answers.
struct StatusCase {
    int status;
    bool sent;
};

class ActivityLogStatus : public ActivityLogTest,
                          public ::testing::WithParamInterface<StatusCase> {};

// One document goes through each of the two entry points, so a refused status has to leave two in
// the keep. The count is taken from the log and from the file, which have to agree.
TEST_P(ActivityLogStatus, OnlyOverloadAndServerErrorsKeepTheDocument) {
    m_status = GetParam().status;
    ActivityLog& log = makeLog();
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    log.elasticLogActivity({scheduleDocument("Play Started")});
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(m_server.requestCount(), 2u);
    EXPECT_EQ(log.keep().size(), GetParam().sent ? 0u : 2u);
    EXPECT_EQ(kept().size(), GetParam().sent ? 0u : 2u);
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
    // Passing half an hour shows that no timer starts a re-send while the connection is down.
    m_timers.advance(std::chrono::minutes(30));
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_EQ(keptActivities(),
              (std::vector<std::string>{"Schedule Started", "Play Started", "Play Finished"}));

    m_online = true;
    log.syncLocalLogs();
    log.syncLocalLogs();  // a second return while the first re-send runs sends nothing twice
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(m_server.requestCount(), 3u);
    // The three requests run side by side, so only the set of activities is certain, not their
    // order.
    auto activities = sentActivities();
    std::sort(activities.begin(), activities.end());
    EXPECT_EQ(activities,
              (std::vector<std::string>{"Play Finished", "Play Started", "Schedule Started"}));
    EXPECT_TRUE(kept().empty());
    // With the keep empty there is nothing left to wait for, so no timer may stay armed.
    EXPECT_FALSE(log.resendScheduled());
}

TEST_F(ActivityLogTest, KeptDocumentsLiveInTheirOwnFileNotInTheSettings) {
    ActivityLog& log = makeLog();
    m_online = false;
    for (int i = 0; i < 50; ++i) {
        log.elasticLogFunction(scheduleDocument("kept-" + std::to_string(i)));
    }
    EXPECT_EQ(kept().size(), 50u);
    EXPECT_EQ(kept()[49]["activityType"], "kept-49");
    // Neither the live settings nor the file on disk may hold a kept document, so both are
    // checked.
    EXPECT_FALSE(CacheHelper::getPrefs(QLatin1String(prefs::kStoredLogs)).isValid());
    EXPECT_FALSE(settingsFileText().contains("kept-")) << settingsFileText().toStdString();
    EXPECT_TRUE(log.keep().isPersistent());
}

TEST_F(ActivityLogTest, SettingsKeepOfAnEarlierVersionIsMovedOnceAndRemoved) {
    // The middle entry is a string and not an object. The move has to skip it and still carry over
    // the documents on either side.
    ordered_json earlier =
        ordered_json::array({scheduleDocument("Earlier 1"), ordered_json("not a document"),
                             scheduleDocument("Earlier 2")});
    CacheHelper::setString(QLatin1String(prefs::kStoredLogs),
                           QString::fromStdString(earlier.dump()));
    // Written to disk first, so that the later check on the file shows a real removal.
    CacheHelper::flush();

    m_online = false;
    makeLog().elasticLogFunction(scheduleDocument("Now"));
    // Moved documents come before the new one, which keeps the oldest first for re-sending and for
    // dropping.
    EXPECT_EQ(keptActivities(), (std::vector<std::string>{"Earlier 1", "Earlier 2", "Now"}));
    EXPECT_EQ(keysOf(kept()[0]), keysOf(scheduleDocument("x")));
    EXPECT_FALSE(CacheHelper::getPrefs(QLatin1String(prefs::kStoredLogs)).isValid());
    EXPECT_FALSE(settingsFileText().contains("Earlier")) << "removed from the file as well";

    // A restart opens the same keep and moves nothing twice.
    makeLog();
    EXPECT_EQ(m_log->keep().size(), 3u);
    EXPECT_EQ(keptActivities(), (std::vector<std::string>{"Earlier 1", "Earlier 2", "Now"}));
}

TEST_F(ActivityLogTest, UnreadableSettingsKeepIsSetAsideBesideTheKeepNotLost) {
    CacheHelper::setString(QLatin1String(prefs::kStoredLogs), QStringLiteral("{not json"));
    m_online = false;
    makeLog().elasticLogFunction(scheduleDocument("Now"));
    QFile aside(keepFile() + QStringLiteral(".storedLogs-unreadable"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The text is set aside byte for byte, so it can still be examined, and the setting is cleared
    // so that the next start does not try it again.
    EXPECT_EQ(aside.readAll(), QByteArray("{not json"));
    EXPECT_FALSE(CacheHelper::getPrefs(QLatin1String(prefs::kStoredLogs)).isValid());
    EXPECT_EQ(keptActivities(), (std::vector<std::string>{"Now"}));
}

TEST_F(ActivityLogTest, KeepSurvivesARestartDuringAResend) {
    m_online = false;
    // The reference from makeLog() is used once. Later calls go through m_log, because the test
    // destroys the log itself.
    makeLog().elasticLogFunction(scheduleDocument("A"));
    m_log->elasticLogFunction(scheduleDocument("B"));

    // The process ends while the re-send is under way: nothing is lost.
    m_online = true;
    m_server.stop();  // no answer will come
    m_log->syncLocalLogs();
    // Both documents are already handed out when syncLocalLogs() returns. They stay in the file
    // until an answer arrives, which is what lets them outlive the reset below.
    EXPECT_EQ(m_log->resendsInFlight(), 2);
    m_log.reset();
    EXPECT_EQ(keptActivities(), (std::vector<std::string>{"A", "B"}));
    // The mark of being under way is not carried over a restart: the new log counts both as
    // waiting and can send them again.
    EXPECT_EQ(makeLog().keep().waitingCount(), 2u);
}

// With room for three, moving four documents drops "1", then "5" pushes out "2" and "6" pushes out
// "3". That leaves 4, 5 and 6 and a count of three dropped, so the limit holds for moved documents
// as well as for new ones.
TEST_F(ActivityLogTest, FullKeepDropsTheOldestAndCountsThem) {
    ordered_json earlier = ordered_json::array({scheduleDocument("1"), scheduleDocument("2"),
                                                scheduleDocument("3"), scheduleDocument("4")});
    CacheHelper::setString(QLatin1String(prefs::kStoredLogs),
                           QString::fromStdString(earlier.dump()));
    m_online = false;
    ActivityLog& log = makeLog(3);
    EXPECT_EQ(keptActivities(), (std::vector<std::string>{"2", "3", "4"}));
    log.elasticLogFunction(scheduleDocument("5"));
    log.elasticLogFunction(scheduleDocument("6"));
    EXPECT_EQ(keptActivities(), (std::vector<std::string>{"4", "5", "6"}));
    EXPECT_EQ(log.keep().size(), 3u);
    EXPECT_EQ(log.keep().droppedCount(), 3u);
}

// A cluster that answers 503 while the network stays up: the keep is tried again in rounds whose
// pause grows from 30 s to 10 min, without any change of the connection, and is emptied once the
// cluster is back.
TEST_F(ActivityLogTest, ClusterOutageIsRetriedInRoundsWithGrowingPauses) {
    m_status = 503;
    ActivityLog& log = makeLog();
    // Storing the documents offline avoids a first attempt for each of them, so the requests
    // counted below come from rounds alone.
    m_online = false;
    for (const char* name : {"1", "2", "3", "4", "5", "6"}) {
        log.elasticLogFunction(scheduleDocument(name));
    }
    EXPECT_FALSE(log.resendScheduled()) << "offline: the connection's return starts a round";
    m_online = true;
    log.syncLocalLogs();
    ASSERT_TRUE(waitIdle());
    // Six documents wait, but a round starts with four requests and stops when they fail, so the
    // last two are not tried.
    ASSERT_EQ(m_server.requestCount(), 4u);
    EXPECT_EQ(log.keep().size(), 6u);
    ASSERT_TRUE(log.resendScheduled());

    std::size_t requests = 4;
    // The pause doubles from 30 to 480 seconds, and the next step of 960 is cut to 600, where it
    // stays.
    for (const int pause : {30, 60, 120, 240, 480, 600, 600}) {
        SCOPED_TRACE("pause " + std::to_string(pause));
        // Stopping one second short and then adding that second pins the pause from both sides.
        m_timers.advance(std::chrono::seconds(pause - 1));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(m_server.requestCount(), requests) << "sent before the pause was over";
        m_timers.advance(std::chrono::seconds(1));
        ASSERT_TRUE(waitIdle());
        // The round sends the oldest four at once; their failure ends it.
        requests += 4;
        ASSERT_EQ(m_server.requestCount(), requests);
        EXPECT_EQ(log.keep().waitingCount(), 6u);
        EXPECT_TRUE(log.resendScheduled());
    }
    auto lastRound = sentActivities();
    // Keeps only the last four requests, those of the final round. They are sorted because
    // requests of one round may arrive in any order.
    lastRound.erase(lastRound.begin(), lastRound.end() - 4);
    std::sort(lastRound.begin(), lastRound.end());
    EXPECT_EQ(lastRound, (std::vector<std::string>{"1", "2", "3", "4"})) << "oldest first";

    m_status = 201;
    m_server.clearRequests();
    // The pause in force is still the longest one, so the returning cluster is noticed only after
    // the full 600 seconds.
    m_timers.advance(std::chrono::seconds(600));
    ASSERT_TRUE(test::waitFor([&] { return log.keep().size() == 0 && log.pendingSends() == 0; }));
    // Four go out first and the remaining two follow as answers come in, within the same round and
    // without another pause.
    EXPECT_EQ(m_server.requestCount(), 6u);
    EXPECT_FALSE(log.resendScheduled());
    EXPECT_EQ(log.nextPause(), std::chrono::seconds(30)) << "a success brings the pause back";
    EXPECT_TRUE(kept().empty());
}

// With jitter each pause is drawn anew around its value (30 s doubling to 10 min), so the
// screens of a fleet do not re-send to a recovering cluster in step.
TEST_F(ActivityLogTest, WithJitterEachResendPauseIsDrawnAroundItsValue) {
    // Declared outside the fixture and handed over as a pointer, so it has to live longer than the
    // log.
    Jitter jitter(20, 17);
    m_jitter = &jitter;
    m_status = 503;
    ActivityLog& log = makeLog();
    // The log is online here, so this failed first send is what puts the document into the keep
    // and arms the timer.
    log.elasticLogFunction(scheduleDocument("1"));
    ASSERT_TRUE(waitIdle());
    std::size_t requests = m_server.requestCount();
    for (const int pause : {30, 60, 120, 240, 480, 600, 600}) {
        SCOPED_TRACE("pause " + std::to_string(pause));
        ASSERT_TRUE(log.resendScheduled());
        const std::int64_t drawn = m_timers.nextDueMs() - m_clock.monotonicMs();
        // Bounds in milliseconds, a fifth either side of the pause: for 30 seconds the draw has to
        // lie between 24000 and 36000.
        EXPECT_GE(drawn, pause * 800);
        EXPECT_LE(drawn, pause * 1200);
        m_timers.advance(std::chrono::milliseconds(drawn));
        ASSERT_TRUE(waitIdle());
        // A single document is kept, so each round makes exactly one request.
        ASSERT_EQ(m_server.requestCount(), ++requests);
    }
    m_log.reset();  // before the jitter it draws from
}

// The keep goes out at most four requests at a time, so a full keep neither crowds out the new
// documents nor makes requests wait (and time out) in the client's queue.
TEST_F(ActivityLogTest, AtMostFourResendsInFlightAndNewDocumentsPassThem) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int held = 0;
    int mostHeld = 0;
    // Holds back the answers to re-sent documents and notes how many are held at once. The handler
    // runs on several server threads, so the counters are touched only under the mutex.
    m_beforeAnswer = [&](const httplib::Request& req) {
        // The opening quote ties the match to the start of a JSON string, so the document named
        // fresh passes straight through.
        if (req.body.find("\"kept-") != std::string::npos) {
            std::unique_lock lock(mutex);
            mostHeld = std::max(mostHeld, ++held);
            // The time limit lets the server threads finish even if the test stops early and never
            // releases them.
            released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            --held;
        }
    };
    ActivityLog& log = makeLog();
    m_online = false;
    for (int i = 0; i < 12; ++i) {
        log.elasticLogFunction(scheduleDocument("kept-" + std::to_string(i)));
    }
    m_online = true;
    log.syncLocalLogs();
    ASSERT_TRUE(m_server.waitForRequests(4));
    EXPECT_EQ(log.resendsInFlight(), 4);

    // A new document is sent at once, past the four that wait.
    log.elasticLogFunction(scheduleDocument("fresh"));
    // Five sends are pending right after the call. The count falls back to four when the new
    // document is answered, while the held ones still wait.
    ASSERT_TRUE(test::waitFor([&] { return log.pendingSends() == 4; }));
    EXPECT_EQ(sentActivities().back(), "fresh");
    EXPECT_EQ(m_server.requestCount(), 5u);

    {
        // Setting the flag under the mutex means that a thread about to wait cannot miss the
        // wake-up.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(test::waitFor([&] { return log.keep().size() == 0 && log.pendingSends() == 0; }));
    // Twelve kept documents and the fresh one, each sent once.
    EXPECT_EQ(m_server.requestCount(), 13u);
    // The server threads wrote mostHeld under this mutex, so it is read under it too.
    std::lock_guard lock(mutex);
    EXPECT_EQ(mostHeld, 4);
}

TEST_F(ActivityLogTest, UnreachableClusterKeepsTheDocument) {
    // The address is taken while the server still runs, so the log later calls a port where
    // nothing answers.
    const QString address = m_server.baseUrl();
    m_server.stop();
    ActivityLog& log = makeLog(20000, address);
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(log.keep().size(), 1u);
}

TEST_F(ActivityLogTest, PlainHttpAddressSendsNoCredentialsAndKeeps) {
    // The port is the real one of the running server, so a request sent in spite of the plain
    // address would have somewhere to go.
    ActivityLog& log = makeLog(20000, QStringLiteral("http://localhost:%1").arg(m_server.port()));
    log.elasticLogFunction(scheduleDocument("Schedule Started"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(m_server.requestCount(), 0u);
    // The refused address is treated like a failed send: the document is kept and not thrown away.
    EXPECT_EQ(log.keep().size(), 1u);
}

}  // namespace
}  // namespace talvo
