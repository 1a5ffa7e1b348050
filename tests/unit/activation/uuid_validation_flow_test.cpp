// The activation page's logic against an HTTPS fake backend, in virtual time.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/activation/uuid_validation_flow.h"
#include "core/runtime/jitter.h"
#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/telemetry/activity_logger.h"
#include "support/fake_clock.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeTimers;

// Keeps each log document in memory in the order it arrives, so a test can count entries and
// compare their contents after the flow has run.
class RecordingLogger final : public ActivityLogger {
  public:
    void elasticLogFunction(const Json& document) override { documents.push_back(document); }
    std::vector<Json> documents;
};

// Builds a complete activation answer, with a device record and both tokens. Only the flag varies.
// The device_system_id here differs from the identities used in the tests, and only the access
// token carries an expiry date.
std::string activationReply(bool isActivate = true) {
    return Json{{"device",
                 {{"_id", "dev-42"},
                  {"device_system_id", "ignored"},
                  {"name", "Lobby"},
                  {"status", "active"},
                  {"is_activate", isActivate},
                  {"company", "acme"},
                  {"player_app_version", "1.2.3"}}},
                {"tokens",
                 {{"access", {{"token", "access-secret"}, {"expires", "2027-01-01T00:00:00Z"}}},
                  {"refresh", {{"token", "refresh-secret"}}}}}}
        .dump();
}

// Runs one flow per test against a real HTTPS server while its timers follow a virtual clock.
// Requests and answers therefore need real waiting, whereas polls and the move-on happen only when
// a test advances m_timers. The flow gets plain pointers to the clock, timers and logger, so it
// has to go before they do.
class UuidValidationFlowTest : public ::testing::Test {
  protected:
    // The data directory and the settings store are set up before a flow can read an identity from
    // them, and the extra CA file is in place before the first HTTPS request. The server is
    // started before its base URL goes into the configuration.
    void SetUp() override {
        test::qtApp();
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
        tls::setExtraCaFile(test::TestCa::shared().caFile());
        m_server.start();
        AppConfig::Settings settings;
        settings.baseUrl = m_server.baseUrl() + QStringLiteral("/player/v1/");
        settings.elasticActivityIndex = QStringLiteral("player-app-activity-logs-v2");
        AppConfig::create(settings);
        // Both endpoints refuse by default. A test that sets no reply of its own sees polls fail
        // and finds no background image configured.
        setActivation(404, "{}");
        m_server.respond("GET", "/player/v1/company-preference", 404, "{}");
    }

    // The flow goes first, while the server, settings and configuration it works with still exist.
    // The rest puts process-wide state back, so the next test does not inherit this server's
    // address, CA file or open settings file.
    void TearDown() override {
        m_flow.reset();
        m_server.stop();
        CacheHelper::close();
        tls::setExtraCaFile(QString());
        AppConfig::create({});
    }

    void setActivation(int status, std::string body) {
        m_server.respond("POST", "/player/v1/devices/activate", status, std::move(body));
    }

    // Stored settings and m_jitter have to be set before this call: the jitter pointer is copied
    // here and a stored identity is taken up when the flow starts. m_online is read at each check
    // instead, so it may change later.
    void makeFlow() {
        UuidValidationFlow::Services services;
        services.clock = &m_clock;
        services.timers = &m_timers;
        services.activityLogger = &m_logger;
        services.jitter = m_jitter;
        // Answers at once, inside the call, instead of later from the event loop. The count shows
        // whether the flow asked for connectivity at all.
        services.checkConnectivity = [this](std::function<void(bool)> done) {
            ++m_checks;
            done(m_online);
        };
        m_flow = std::make_unique<UuidValidationFlow>(
            services, [this](const QString& route) { m_routes << route; });
        // Connected before initFunction, so a redraw during start-up is counted too. No context
        // object is given, so the connection lasts until the flow itself is destroyed.
        QObject::connect(m_flow.get(), &UuidValidationFlow::changed, [this] { ++m_changes; });
        m_flow->initFunction();
    }

    // Counts by path, because the company preference and image requests go to the same server and
    // would distort the number of polls.
    std::size_t activationRequests() const {
        std::size_t count = 0;
        for (const auto& request : m_server.requests()) {
            count += request.path == "/player/v1/devices/activate" ? 1 : 0;
        }
        return count;
    }

    // Moves virtual time on, then lets the answers of the real requests arrive.
    void advanceAndSettle(double seconds, std::size_t requestsAfter) {
        // Noted before time moves, so an answer that arrives during the wait for the request still
        // counts as a redraw. requestsAfter is the total the server has seen, not an increase: a
        // second poll passes 2. A failed assertion leaves only this helper, and the calling test
        // runs on.
        const int before = m_changes;
        m_timers.advance(seconds);
        ASSERT_TRUE(m_server.waitForRequests(requestsAfter));
        // Every answer, success or not, makes the page redraw.
        ASSERT_TRUE(test::waitFor([&] { return m_changes > before; }));
    }

    // Succeeds at the first poll and waits for the move-on to finish (or time out).
    bool activateAndMoveOn() {
        setActivation(200, activationReply());
        makeFlow();
        // Adding one to the current total makes this work even if the server has already been
        // asked something.
        advanceAndSettle(10.0, m_server.requestCount() + 1);
        if (!m_flow->isActivated()) {
            return false;
        }
        // The move-on is due five seconds after success. Its preference and image requests then
        // run in real time, which is why the wait below gets a larger limit than usual.
        m_timers.advance(5.0);
        return test::waitFor([this] { return !m_routes.isEmpty(); }, 10000);
    }

    QTemporaryDir m_dir;
    test::HttpsFakeServer m_server;
    // A fixed start makes the time in the activity log predictable: 14:07:09 plus ten seconds to
    // the first poll and five to the move-on gives 14:07:24.
    FakeClock m_clock{QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9))};
    FakeTimers m_timers{m_clock};
    RecordingLogger m_logger;
    std::unique_ptr<UuidValidationFlow> m_flow;
    // Null leaves the poll interval at exactly ten seconds, which the tests that advance by 10.0
    // depend on.
    Jitter* m_jitter = nullptr;
    QStringList m_routes;
    bool m_online = true;
    int m_checks = 0;
    int m_changes = 0;
};

TEST_F(UuidValidationFlowTest, ShowsTheStoredIdentityAndPollsEveryTenSecondsWithIt) {
    // Stored before the flow is made, so the flow has to take up this identity and not create one.
    CacheHelper::setString(QStringLiteral("uuIdRandomGenerate"),
                           QStringLiteral("4f1c2b9e-8d6a-4c3b-9a7e-0123456789ab"));
    makeFlow();
    EXPECT_EQ(m_flow->deviceUuid(), QStringLiteral("4f1c2b9e-8d6a-4c3b-9a7e-0123456789ab"));

    m_timers.advance(9.9);
    // The condition can never hold, so this just keeps the event loop running for the whole limit
    // and gives a premature request time to show up.
    test::waitFor([] { return false; }, 200);
    EXPECT_EQ(activationRequests(), 0U);

    // 9.9 + 0.1 reaches the first poll at ten seconds, and a further 10.0 reaches the second at
    // twenty.
    advanceAndSettle(0.1, 1);
    advanceAndSettle(10.0, 2);
    EXPECT_EQ(activationRequests(), 2U);
    const auto request = m_server.requests().front();
    EXPECT_EQ(request.method, "POST");
    // Comparing the whole object also shows that nothing besides the identity is sent.
    EXPECT_EQ(Json::parse(request.body),
              Json({{"device_system_id", "4f1c2b9e-8d6a-4c3b-9a7e-0123456789ab"}}));
    EXPECT_TRUE(request.header("content-type").starts_with("application/json"));
    // No token exists before activation, so the request has to go out without one.
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_FALSE(m_flow->isActivated());
}

// Screens switched on together do not poll in step: each interval is drawn anew within 8 to 12 s.
TEST_F(UuidValidationFlowTest, WithJitterEachPollIntervalIsDrawnAnewAroundTenSeconds) {
    // This object lives in the test body, while the flow is a fixture member that would otherwise
    // last until TearDown. Hence the explicit reset at the end.
    Jitter jitter(20, 11);
    m_jitter = &jitter;
    makeFlow();
    std::set<std::int64_t> gaps;
    for (std::size_t poll = 1; poll <= 5; ++poll) {
        // With a single timer pending, the next due time can only be that of the poll.
        ASSERT_EQ(m_timers.pendingCount(), 1);
        // The due time is absolute, so subtracting the current virtual time gives the interval.
        // Twenty percent either side of 10,000 ms gives the bounds 8,000 and 12,000.
        const std::int64_t gap = m_timers.nextDueMs() - m_clock.monotonicMs();
        EXPECT_GE(gap, 8'000);
        EXPECT_LE(gap, 12'000);
        // A set drops repeated values, so five entries at the end mean five different draws.
        gaps.insert(gap);
        advanceAndSettle(static_cast<double>(gap) / 1000.0, poll);
        EXPECT_EQ(activationRequests(), poll);
    }
    EXPECT_EQ(gaps.size(), 5U) << "the interval is drawn once, not each time";
    m_flow.reset();  // before the jitter it draws from
}

TEST_F(UuidValidationFlowTest, MakesAnIdentityOnAFreshInstallation) {
    makeFlow();
    // A UUID in text form without braces has 32 hexadecimal digits and 4 hyphens, 36 characters in
    // all.
    EXPECT_EQ(m_flow->deviceUuid().size(), 36);
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("uuIdRandomGenerate")), m_flow->deviceUuid());
    // The identity is kept in a file of its own as well as in the settings.
    EXPECT_TRUE(QFileInfo::exists(Paths::identityFile()));
}

// The name becomes part of the generated test's name, so it has to be unique within the list and
// made of letters, digits or underscores.
struct RefusedCase {
    const char* name;
    int status;
    std::string body;
};

class RefusedActivation : public UuidValidationFlowTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedActivation, LeavesThePageWaitingAndPollsAgain) {
    setActivation(GetParam().status, GetParam().body);
    makeFlow();
    advanceAndSettle(10.0, 1);
    EXPECT_FALSE(m_flow->isActivated());
    // An invalid variant means the key is absent. This is stricter than reading an empty string,
    // which a stored empty value would also give.
    EXPECT_FALSE(CacheHelper::getPrefs(QStringLiteral("id")).isValid());
    EXPECT_FALSE(CacheHelper::getPrefs(QStringLiteral("bearerToken")).isValid());

    // The next poll still goes out, and a success then is taken.
    setActivation(200, activationReply());
    advanceAndSettle(10.0, 2);
    EXPECT_TRUE(m_flow->isActivated());
}

// ServerError and Created carry a complete, valid body, so only their status can be the reason for
// refusal: 200 alone counts, not any 2xx. The last three do have status 200 and are refused for
// what their body lacks.
INSTANTIATE_TEST_SUITE_P(Replies, RefusedActivation,
                         ::testing::Values(RefusedCase{"NotFound", 404, "{}"},
                                           RefusedCase{"ServerError", 500, activationReply()},
                                           RefusedCase{"Created", 201, activationReply()},
                                           RefusedCase{"NotJson", 200, "<html>busy</html>"},
                                           RefusedCase{"NoTokens", 200,
                                                       R"({"device":{"_id":"x"}})"},
                                           RefusedCase{"DeviceMissingFields", 200,
                                                       R"({"device":{"_id":"x"},"tokens":{}})"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(UuidValidationFlowTest, AServerThatCannotBeReachedLeavesThePageWaiting) {
    AppConfig::Settings settings;
    // Port 1 on the local machine normally has no listener, so the connection is refused quickly.
    // The configuration is replaced before the flow is made, so its polls use this address.
    settings.baseUrl = QStringLiteral("https://127.0.0.1:1/player/v1/");
    AppConfig::create(settings);
    makeFlow();
    m_timers.advance(10.0);
    // The fake server never sees this request, so there is no request count to wait for. A fixed
    // stretch of real time lets the failure arrive.
    test::waitFor([] { return false; }, 1500);
    EXPECT_FALSE(m_flow->isActivated());
    EXPECT_TRUE(m_routes.isEmpty());
}

TEST_F(UuidValidationFlowTest, SuccessStoresTheDeviceAndTokensAndMovesOnFiveSecondsLater) {
    // A 200 reply is success whatever its flag says.
    setActivation(200, activationReply(false));
    makeFlow();
    advanceAndSettle(10.0, 1);
    ASSERT_TRUE(m_flow->isActivated());

    EXPECT_EQ(CacheHelper::getString(QStringLiteral("id")), QStringLiteral("dev-42"));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("company")), QStringLiteral("acme"));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("name")), QStringLiteral("Lobby"));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("player_app_version")),
              QStringLiteral("1.2.3"));
    const QVariant flag = CacheHelper::getPrefs(QStringLiteral("is_activate"));
    // The type is checked first because toBool also gives false for a missing value. Together the
    // two checks prove that a real false was stored.
    ASSERT_EQ(flag.typeId(), QMetaType::Bool);
    EXPECT_FALSE(flag.toBool());
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("bearerToken")),
              QStringLiteral("access-secret"));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("expireDate")),
              QStringLiteral("2027-01-01T00:00:00Z"));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("refreshToken")),
              QStringLiteral("refresh-secret"));
    // Settings are written later from the event loop, so they are flushed before the file is read.
    // The token reads back normally through CacheHelper, yet its plain text must not appear in the
    // file.
    CacheHelper::flush();
    QFile settingsFile(m_dir.filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(settingsFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settingsFile.readAll().contains("access-secret"));

    // Stops a tenth of a second short of the five-second delay. Neither the route nor the log
    // entry may appear yet; the next 0.1 s brings both.
    m_timers.advance(4.9);
    test::waitFor([] { return false; }, 300);
    EXPECT_TRUE(m_routes.isEmpty());
    EXPECT_TRUE(m_logger.documents.empty());

    m_timers.advance(0.1);
    ASSERT_TRUE(test::waitFor([this] { return !m_routes.isEmpty(); }));
    EXPECT_EQ(m_routes, QStringList{QStringLiteral("VIDEO_PLAYER")});

    ASSERT_EQ(m_logger.documents.size(), 1U);
    const Json expected = {{"logType", "Device Screen"},
                           {"activityType", "Device Activated"},
                           {"logStatus", "INFO"},
                           {"deviceId", "dev-42"},
                           {"company", "acme"},
                           {"logIndex", "player-app-activity-logs-v2"},
                           {"currentTime", "05 Mar,2026 02:07:24 PM"}};
    // Comparing the serialised text checks the order of the fields as well as their values, since
    // ordered_json keeps insertion order.
    EXPECT_EQ(m_logger.documents[0].dump(), expected.dump());

    // Nothing fires after the move.
    m_timers.advance(60.0);
    EXPECT_EQ(m_routes.size(), 1);
}

TEST_F(UuidValidationFlowTest, LeavingThePageBeforeTheMoveOnCancelsIt) {
    setActivation(200, activationReply());
    makeFlow();
    advanceAndSettle(10.0, 1);
    ASSERT_TRUE(m_flow->isActivated());
    // Destroys the flow while its move-on timer is pending. That timer must go with it: none may
    // stay registered, and passing the five seconds must produce neither a route nor a log entry.
    m_flow.reset();
    m_timers.advance(30.0);
    test::waitFor([] { return false; }, 300);
    EXPECT_TRUE(m_routes.isEmpty());
    EXPECT_TRUE(m_logger.documents.empty());
    EXPECT_EQ(m_timers.pendingCount(), 0);
}

// --- the background image on activation ------------------------------------------------------

TEST_F(UuidValidationFlowTest, WithoutABackgroundImageWhileOnlineTheBuiltInOneIsStored) {
    // The stored values are the opposite of what is expected afterwards, so the test cannot pass
    // merely because nothing was written.
    CacheHelper::setBool(QStringLiteral("imageBackGroundType"), true);
    CacheHelper::setString(QStringLiteral("imageBackGround"), QStringLiteral("/old/back.png"));
    ASSERT_TRUE(activateAndMoveOn());
    // The answer offered no image, and only then is connectivity checked, once, to decide whether
    // the built-in image replaces the stored one.
    EXPECT_EQ(m_checks, 1);
    const QVariant type = CacheHelper::getPrefs(QStringLiteral("imageBackGroundType"));
    ASSERT_EQ(type.typeId(), QMetaType::Bool);
    EXPECT_FALSE(type.toBool());
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("imageBackGround")),
              QStringLiteral("assets/default/default_image_cms.png"));
    // The preference request is the last one the server saw. It carries the access token from the
    // activation answer, so the tokens were already in use by then.
    const auto preference = m_server.requests().back();
    EXPECT_EQ(preference.path, "/player/v1/company-preference");
    EXPECT_EQ(preference.header("Authorization"), "Bearer access-secret");
}

TEST_F(UuidValidationFlowTest, WithoutABackgroundImageWhileOfflineTheStoredOneStays) {
    // This only steers the connectivity hook. The fake server still answers the activation and
    // preference requests, so the stored image stays because of the check's result and not because
    // a request failed.
    m_online = false;
    CacheHelper::setBool(QStringLiteral("imageBackGroundType"), true);
    CacheHelper::setString(QStringLiteral("imageBackGround"), QStringLiteral("/old/back.png"));
    m_server.respond("GET", "/player/v1/company-preference", 200, R"({"signedUrl":""})");
    ASSERT_TRUE(activateAndMoveOn());
    EXPECT_EQ(m_checks, 1);
    EXPECT_TRUE(CacheHelper::getBool(QStringLiteral("imageBackGroundType")));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("imageBackGround")),
              QStringLiteral("/old/back.png"));
}

TEST_F(UuidValidationFlowTest, AConfiguredImageIsDownloadedIntoBackImageAndStored) {
    // The query part of the signed address must not end up in the file name:
    // "/files/lobby.png?sig=1" is saved as "lobby.png".
    m_server.respond(
        "GET", "/player/v1/company-preference", 200,
        Json{{"signedUrl", m_server.baseUrl().toStdString() + "/files/lobby.png?sig=1"}}.dump());
    m_server.respond("GET", "/files/lobby.png", 200, "PNGDATA", "image/png");
    ASSERT_TRUE(activateAndMoveOn());
    const QString path = Paths::backImageDir() + QStringLiteral("/lobby.png");
    EXPECT_TRUE(CacheHelper::getBool(QStringLiteral("imageBackGroundType")));
    // Cleaned before comparing, so a doubled separator in the stored path makes no difference.
    EXPECT_EQ(QDir::cleanPath(CacheHelper::getString(QStringLiteral("imageBackGround"))), path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("PNGDATA"));
    // With an image configured, the flow has no reason to ask about connectivity.
    EXPECT_EQ(m_checks, 0);
}

TEST_F(UuidValidationFlowTest, AFailedImageDownloadKeepsThePreviousBackgroundAndStillMovesOn) {
    CacheHelper::setBool(QStringLiteral("imageBackGroundType"), false);
    CacheHelper::setString(QStringLiteral("imageBackGround"),
                           QStringLiteral("assets/default/default_image_cms.png"));
    m_server.respond(
        "GET", "/player/v1/company-preference", 200,
        Json{{"signedUrl", m_server.baseUrl().toStdString() + "/files/gone.png"}}.dump());
    m_server.respond("GET", "/files/gone.png", 403, "denied", "text/plain");
    ASSERT_TRUE(activateAndMoveOn());
    // The fallback is true, so a lost value would fail here just as a changed one would.
    EXPECT_FALSE(CacheHelper::getBool(QStringLiteral("imageBackGroundType"), true));
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("imageBackGround")),
              QStringLiteral("assets/default/default_image_cms.png"));
    // The body of the 403 answer must not be left behind under the image's name.
    EXPECT_FALSE(QFileInfo::exists(Paths::backImageDir() + QStringLiteral("/gone.png")));
    EXPECT_EQ(m_logger.documents.size(), 1U);
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
