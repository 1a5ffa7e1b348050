// The controller's schedule fetch, token refresh and wipe against the development backend, with
// the backend's scripted faults.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "core/playback/content_display_view_model.h"
#include "core/runtime/tls.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "support/dev_backend_process.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using Json = DevBackendProcess::Json;

// The scenario presets these tokens for the device and SetUp stores the same ones in the settings,
// so the player starts out already signed in.
constexpr const char* kDevice = "fetch-device-1";
constexpr const char* kAccess = "fetch-access-1";
constexpr const char* kRefresh = "fetch-refresh-1";

QString setting(const char* key) {
    return CacheHelper::getString(QString::fromLatin1(key));
}

// Builds a healthy backend with one known device and schedules s1 to sN, each with one partition
// holding one web item. Tests add their faults or token rules to the result.
Json scenarioWith(int schedules) {
    Json s = Json::object();
    s["devices"] = Json::array({Json{{"deviceSystemId", kDevice}, {"id", "dev-f"}}});
    s["tokens"] = Json{
        {"preset", Json::array({Json{
                       {"deviceSystemId", kDevice}, {"access", kAccess}, {"refresh", kRefresh}}})}};
    s["pageSize"] = 1;  // one schedule a page, so a cycle has several pages
    s["schedules"] = Json::array();
    for (int i = 1; i <= schedules; ++i) {
        const std::string id = "s" + std::to_string(i);
        s["schedules"].push_back(
            Json{{"id", id},
                 {"partitions",
                  Json::array({Json{{"id", id + "-p"},
                                    {"items", Json::array({Json{{"url", "https://example.org/"},
                                                                {"type", "url"}}})}}})}});
    }
    return s;
}

// Drives a real controller against a backend process. Network replies take real time and are
// awaited with waitFor, while the pauses between cycles pass only when m_timers is advanced.
class BackendFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
        tls::setExtraCaFile(devBackendMaterial().caFile);
        CacheHelper::setString(QString::fromLatin1(prefs::kBearerToken), kAccess);
        CacheHelper::setString(QString::fromLatin1(prefs::kRefreshToken), kRefresh);
        CacheHelper::setBool(QString::fromLatin1(prefs::kIsActivate), true);
        // The same id the scenario gives the device.
        CacheHelper::setString(QString::fromLatin1(prefs::kId), "dev-f");
    }

    // The controller goes before the runner, to which it holds a plain pointer, and both go before
    // the backend and the settings they use. The empty AppConfig keeps this backend's addresses
    // out of the next test.
    void TearDown() override {
        m_controller.reset();
        m_runner.reset();
        if (m_started) {
            m_backend.stop();
        }
        CacheHelper::close();
        tls::setExtraCaFile(QString());
        AppConfig::create({});
    }

    // The addresses are known only once the backend runs, so the controller is configured after
    // the start.
    void start(const Json& scenario) {
        QString error;
        ASSERT_TRUE(m_backend.start(scenario, {}, &error)) << error.toStdString();
        m_started = true;
        configure(QString::fromStdString(m_backend.playerUrl()),
                  QString::fromStdString(m_backend.cmsUrl()));
    }

    // Puts a fresh controller and runner on the given addresses. It can be called again within a
    // test; m_ingested and m_screen keep their entries, so a caller that counts them must clear
    // them.
    void configure(const QString& baseUrl, const QString& cmsUrl) {
        AppConfig::Settings settings;
        settings.baseUrl = baseUrl;
        settings.cmsUrl = cmsUrl;
        AppConfig::create(settings);
        // The old controller must be gone before the next line replaces the runner it points to.
        m_controller.reset();
        m_runner = std::make_unique<FetchLocalScheduleIsolateManager>(m_clock, m_timers);
        ScreenOperations screen;
        // Only finishSchedule and goToSplash leave a trace in m_screen; the screenshot answers
        // "error" at once so that its caller is not left waiting.
        screen.finishSchedule = [this] { m_screen.push_back("finishSchedule"); };
        screen.getInternetStatus = [] {};
        screen.getUpdateContentList = [](const QString&) {};
        screen.goToSplash = [this] { m_screen.push_back("goToSplash"); };
        screen.startContentCycle = [](const QString&) {};
        screen.takeScreenShot = [](std::function<void(const QString&)> done) { done("error"); };
        ContentDisplayServices services;
        services.clock = &m_clock;
        services.runner = m_runner.get();
        services.backend.timers = &m_timers;
        // Real time, kept short: the "never answers" case hangs for 5 s, longer than either limit,
        // so the player gives up before the backend does.
        services.backend.apiTimeouts = {700ms, 3000ms};
        m_controller = std::make_unique<ContentDisplayViewModel>(screen, services);
        // Takes the place of the controller's own handling of a finished collection: each call
        // adds one list of ids to m_ingested, so its size counts completed cycles. The handler
        // must clear the collecting flag itself. A schedule without an id shows as "?".
        m_controller->scheduleCollectionFunction = [this] {
            std::vector<std::string> ids;
            for (const auto& schedule : m_controller->backend().collectedSchedules) {
                ids.push_back(schedule.scheduleId().value_or("?").toStdString());
            }
            m_ingested.push_back(ids);
            m_controller->backend().isCollectingSchedules = false;
        };
    }

    Json recorded(const std::string& endpoint) const { return m_backend.requests(endpoint); }
    // A new controller has no isolateManager, so a non-null one marks the start of local playback.
    bool localPlaybackStarted() const { return m_controller->isolateManager != nullptr; }

    QTemporaryDir m_dir;
    DevBackendProcess m_backend;
    bool m_started = false;
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    std::unique_ptr<FetchLocalScheduleIsolateManager> m_runner;
    // Declared after the runner, clock and timers so that it is destroyed before them.
    std::unique_ptr<ContentDisplayViewModel> m_controller;
    std::vector<std::string> m_screen;
    std::vector<std::vector<std::string>> m_ingested;
};

TEST_F(BackendFetchTest, ACycleCollectsEveryPageAndTheNextFollowsAfterThePause) {
    start(scenarioWith(3));
    m_controller->fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return m_ingested.size() == 1; }));
    EXPECT_EQ(m_ingested[0], (std::vector<std::string>{"s1", "s2", "s3"}));
    const Json pages = recorded("schedules/content-layouts");
    // The player asks for 10 a page, but the backend's page size of 1 spreads three schedules over
    // three pages. Exactly three requests also means none goes past the last page.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0]["rawQuery"], "nextNDays=2&page=1&limit=10");
    EXPECT_EQ(pages[2]["rawQuery"], "nextNDays=2&page=3&limit=10");
    EXPECT_EQ(pages[0]["device"], kDevice);

    m_timers.advance(300.0);
    ASSERT_TRUE(waitFor([&] { return m_ingested.size() == 2; }));
    // Equal lists show that the second cycle starts from an empty collection; otherwise it would
    // hold six ids.
    EXPECT_EQ(m_ingested[1], m_ingested[0]);
}

TEST_F(BackendFetchTest, AnExpiredTokenIsRenewedAndTheFetchStartsAgainOnce) {
    Json scenario = scenarioWith(1);
    // A refresh token works only once here, so the player must store the new one along with the
    // new access token.
    scenario["tokens"]["singleUseRefresh"] = true;
    start(scenario);
    ASSERT_TRUE(m_backend.expireTokens("access"));
    m_controller->fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return m_ingested.size() == 1; }));
    // The condition never holds, so this just lets events run for 300 ms, giving any surplus
    // request time to show up in the counts below.
    waitFor([] { return false; }, 300);

    const Json pages = recorded("schedules/content-layouts");
    // The first request is refused with the expired token, the second succeeds with the renewed
    // one, and no third follows.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["status"], 401);
    EXPECT_EQ(pages[1]["status"], 200);
    EXPECT_NE(pages[0]["headers"]["Authorization"], pages[1]["headers"]["Authorization"]);
    EXPECT_EQ(recorded("auth/refresh-tokens").size(), 1u);
    EXPECT_EQ(recorded("company-preference").size(), 1u);
    EXPECT_NE(setting(prefs::kBearerToken), kAccess);
    EXPECT_NE(setting(prefs::kRefreshToken), kRefresh);
    // SetUp stores no expiry date, so this one was written during the cycle.
    EXPECT_FALSE(setting(prefs::kExpireDate).isEmpty());
    EXPECT_FALSE(localPlaybackStarted());
    EXPECT_TRUE(m_screen.empty());  // no background image offered: nothing is redrawn
}

TEST_F(BackendFetchTest, ARefusedRefreshWipesTheDeviceAndGoesBackToActivation) {
    Json scenario = scenarioWith(1);
    // With the access token expired and the refresh refused as well, the player has no way left to
    // sign in.
    scenario["tokens"]["refuseRefresh"] = true;
    start(scenario);
    ASSERT_TRUE(m_backend.expireTokens("access"));
    m_controller->fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return !m_screen.empty(); }));
    EXPECT_EQ(m_screen, std::vector<std::string>{"goToSplash"});
    // An invalid value means the key is gone, not merely emptied.
    EXPECT_FALSE(CacheHelper::getPrefs(QString::fromLatin1(prefs::kIsActivate)).isValid());
    EXPECT_FALSE(CacheHelper::getPrefs(QString::fromLatin1(prefs::kBearerToken)).isValid());
    EXPECT_FALSE(CacheHelper::getPrefs(QString::fromLatin1(prefs::kId)).isValid());
    EXPECT_EQ(recorded("auth/refresh-tokens")[0]["status"], 401);

    // Nothing polls with the dead token afterwards.
    m_timers.advance(900.0);
    waitFor([] { return false; }, 300);
    // The 900 s span three pauses of 300 s, yet the one request that got the 401 remains the only
    // one.
    EXPECT_EQ(recorded("schedules/content-layouts").size(), 1u);
}

// Each fault ends its cycle with local playback; the fetch resumes after the pause and then
// collects the whole list.
TEST_F(BackendFetchTest, AFaultyAnswerPlaysLocallyAndTheNextCycleRecovers) {
    struct Case {
        const char* name;
        Json fault;
    };
    // The faults on pages 2 and 3 strike after earlier pages were read, so they also cover a
    // collection that is partly done.
    const Case cases[] = {
        {"500", Json{{"status", 500}}},
        {"502", Json{{"status", 502}}},
        {"404", Json{{"status", 404}}},
        {"not a page", Json{{"notAPage", true}}},
        {"page 2 fails to read", Json{{"page", 2}, {"body", R"({"results": "broken"})"}}},
        {"page 3 answers 502", Json{{"page", 3}, {"status", 502}}},
        {"never answers", Json{{"hang", true}, {"hangSeconds", 5}}},
        {"connection closed", Json{{"close", true}}},
    };
    // One backend process serves all the cases; each then swaps in its own scenario.
    start(scenarioWith(3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json scenario = scenarioWith(3);
        Json fault = c.fault;
        fault["endpoint"] = "schedules/content-layouts";
        scenario["faults"] = Json::array({fault});
        std::string error;
        ASSERT_TRUE(m_backend.replaceScenario(scenario, &error)) << error;
        ASSERT_TRUE(m_backend.reset());
        m_ingested.clear();
        // The new controller makes localPlaybackStarted() false again. With the previous one still
        // in place, the wait below would pass at once.
        configure(QString::fromStdString(m_backend.playerUrl()),
                  QString::fromStdString(m_backend.cmsUrl()));
        m_controller->fetchScheduleIsolate();
        ASSERT_TRUE(waitFor([&] { return localPlaybackStarted(); }));
        // Nothing is handed over from a broken cycle: when page 3 fails, s1 and s2 have been read
        // but are not ingested.
        EXPECT_TRUE(m_ingested.empty());
        EXPECT_TRUE(m_controller->backend().apiIsolateManager()->isPausing());

        // The backend recovers; the next cycle starts by itself after the pause.
        ASSERT_TRUE(m_backend.replaceScenario(scenarioWith(3), &error)) << error;
        // The healthy scenario is in place before the clock moves, so the cycle this starts does
        // not meet the fault again.
        m_timers.advance(300.0);
        ASSERT_TRUE(waitFor([&] { return m_ingested.size() == 1; }));
        // Each schedule appears once, so pages read before the fault are not carried over into the
        // new list.
        EXPECT_EQ(m_ingested[0], (std::vector<std::string>{"s1", "s2", "s3"}));
    }
}

TEST_F(BackendFetchTest, ARefusedConnectionPlaysLocally) {
    start(scenarioWith(1));
    // Starting and then stopping a backend yields a port on which it no longer listens, so the
    // connection is refused rather than left hanging.
    const int port = m_backend.port();
    m_backend.stop();
    // Already stopped, so TearDown must not stop it again.
    m_started = false;
    configure(QStringLiteral("https://localhost:%1/player/v1/").arg(port),
              QStringLiteral("https://localhost:%1/cms/v1/").arg(port));
    m_controller->fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return localPlaybackStarted(); }));
    // A failed connection says nothing about the token, so no refresh is under way.
    EXPECT_FALSE(m_controller->backend().isRefreshing());
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
