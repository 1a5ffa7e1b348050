// The controller's backend side: the collection of fetched pages, the cycle end, one fetch manager
// at a time, the token refresh and the wipe, the background image and the schedule-sync notice.

#ifdef TALVO_HAVE_HTTPLIB

#include "core/backend/backend_connection.h"

#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <memory>
#include <thread>

#include "backend_test_support.h"
#include "core/backend/one_shot_call.h"
#include "core/settings/prefs_keys.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

QString setting(const char* key) {
    return CacheHelper::getString(QString::fromLatin1(key));
}
// Tells an absent key from one that holds an empty string, which setting alone would not show.
bool hasSetting(const char* key) {
    return CacheHelper::getPrefs(QString::fromLatin1(key)).isValid();
}
void store(const char* key, const QString& value) {
    CacheHelper::setString(QString::fromLatin1(key), value);
}

// Has the shape of a refresh answer. The two expiry dates differ, so a test can tell that the
// access token's date is the one stored.
std::string tokenPair(const std::string& access, const std::string& refresh) {
    return Json{{"access", {{"token", access}, {"expires", "2030-01-01T00:00:00.000Z"}}},
                {"refresh", {{"token", refresh}, {"expires", "2030-02-01T00:00:00.000Z"}}}}
        .dump();
}

// A schedule without an id shows up as "?" and is not dropped, so the lengths still match in
// comparisons.
std::vector<std::string> idsOf(const QList<ScheduleModel>& schedules) {
    std::vector<std::string> ids;
    for (const auto& schedule : schedules) {
        ids.push_back(schedule.scheduleId().value_or("?").toStdString());
    }
    return ids;
}

// Drives the connection with hooks that write their names to m_calls, so tests can check both how
// often something happened and in what order. Pages are either fed in directly through onPageReply
// or fetched from the fake server.
class BackendConnectionTest : public BackendFixture {
  protected:
    void SetUp() override {
        BackendFixture::SetUp();
        servePages();
        // The stored tokens are named "old" so that a request header shows at once whether it was
        // sent before or after a renewal.
        store(prefs::kBearerToken, "access-old");
        store(prefs::kRefreshToken, "refresh-old");
        store(prefs::kExpireDate, "2020-01-01");
        // This handler runs on a server thread, which is why the status and the delay are atomic.
        // Tests set all three values before they start a refresh.
        m_server.on("POST", "/cms/v1/auth/refresh-tokens",
                    [this](const httplib::Request&, httplib::Response& response) {
                        // Holds the answer back so that a test can act while the refresh is still
                        // under way.
                        std::this_thread::sleep_for(std::chrono::milliseconds(m_refreshDelayMs));
                        response.status = m_refreshStatus;
                        response.set_content(m_refreshBody, "application/json");
                    });
        // No image is configured by default, so a renewal asks for the preference but no download
        // follows.
        m_server.respond("GET", "/player/v1/company-preference", 200, R"({"signedUrl":null})");
    }
    void TearDown() override {
        // The hooks capture this fixture and the connection uses its timers, so it is destroyed
        // before the rest.
        m_connection.reset();
        BackendFixture::TearDown();
    }

    BackendConnection::Hooks hooks() {
        BackendConnection::Hooks h;
        h.fetchLocalSchedule = [this] { m_calls.push_back("fetchLocalSchedule"); };
        h.goToSplash = [this] { m_calls.push_back("goToSplash"); };
        h.finishSchedule = [this] { m_calls.push_back("finishSchedule"); };
        h.isScheduleOnScreen = [this] { return m_onScreen; };
        h.clearDownloadQueue = [this] { m_calls.push_back("clearDownloadQueue"); };
        // Plays the part of the ingestion: it notes which schedules were collected at that moment
        // and then clears the collecting flag. The flag matters for later pages, as the collection
        // test shows.
        h.scheduleCollectionFunction = [this] {
            m_calls.push_back("ingest");
            m_ingested.push_back(idsOf(m_connection->collectedSchedules));
            m_connection->isCollectingSchedules = false;
        };
        // Recorded before the possible throw, so even a failing check leaves its trace. A dash
        // stands for a field the offer did not contain.
        h.checkForUpdate = [this](const SoftwareUpdate& offered) {
            m_calls.push_back("update " + offered.version().value_or("-").toStdString() + " " +
                              offered.filePath().value_or("-").toStdString());
            if (m_installThrows) {
                throw std::runtime_error("installer missing");
            }
        };
        h.clearLocalStorage = [this] { m_calls.push_back("clearLocalStorage"); };
        h.deleteAllTasks = [this] { m_calls.push_back("deleteAllTasks"); };
        return h;
    }

    // Built on first use and then kept, so tests with several rounds work on the same connection
    // and its state carries over. The hooks read m_onScreen and m_installThrows when called, so
    // those may change later.
    BackendConnection& connection() {
        if (!m_connection) {
            BackendConnection::Options options;
            options.timers = &m_timers;
            m_connection = std::make_unique<BackendConnection>(hooks(), options);
        }
        return *m_connection;
    }

    size_t count(const std::string& call) const {
        return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), call));
    }

    std::unique_ptr<BackendConnection> m_connection;
    std::vector<std::string> m_calls;
    std::vector<std::vector<std::string>> m_ingested;
    bool m_onScreen = false;
    bool m_installThrows = false;
    std::atomic<int> m_refreshStatus{200};
    std::string m_refreshBody = tokenPair("access-new", "refresh-new");
    std::atomic<int> m_refreshDelayMs{0};
};

// --- the collection ------------------------------------------------------------------------

TEST_F(BackendConnectionTest, OnlyAReadablePageOneStartsANewCollection) {
    BackendConnection& c = connection();
    // Replies are fed in directly, without a manager or a request, so the test decides the exact
    // order. Page 2 adds to both lists: schedules "a" and "b", and two unconfirmed ids.
    c.onPageReply(QString::fromStdString(schedulePage(2, {"a"}, {"a"})), "1");
    c.onPageReply(QString::fromStdString(schedulePage(2, {"b"}, {"b"})), "2");
    EXPECT_EQ(idsOf(c.collectedSchedules), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.collectedNonSyncIds.size(), 2);

    // A failure reply, to page 1 or any other, drops the cycle's list: a cycle that does not
    // complete is never stored.
    for (const char* failure : {"error", "no_internet", "500", "<html>", "401"}) {
        // Each round begins with a good page 1, so there is a list for the failure to drop.
        c.onPageReply(QString::fromStdString(schedulePage(2, {"a"})), "1");
        ASSERT_TRUE(c.isCollectingSchedules);
        c.onPageReply(QString::fromLatin1(failure), "2");
        EXPECT_TRUE(c.collectedSchedules.isEmpty()) << failure;
        EXPECT_FALSE(c.isCollectingSchedules) << failure;
    }
    EXPECT_EQ(count("ingest"), 0u);

    // An ingestion run by a command in the middle of a cycle does not empty it either.
    c.onPageReply(QString::fromStdString(schedulePage(3, {"c"})), "1");
    // Imitates the ingestion hook, which clears this flag. Later pages must still add to the list,
    // and only another page 1 may start a new one.
    c.isCollectingSchedules = false;
    c.onPageReply(QString::fromStdString(schedulePage(3, {"d"})), "2");
    c.isCollectingSchedules = false;
    c.onPageReply(QString::fromStdString(schedulePage(3, {"d", "e"})), "3");
    // Nothing is merged: "d" came on page 2 and again on page 3, so it is listed twice.
    EXPECT_EQ(idsOf(c.collectedSchedules), (std::vector<std::string>{"c", "d", "d", "e"}));
    EXPECT_TRUE(c.isCollectingSchedules);
    // Unconfirmed ids are only emptied by a successful schedule-sync notice.
    EXPECT_EQ(c.collectedNonSyncIds.size(), 2);
}

TEST_F(BackendConnectionTest, A401RefreshesTheTokenAndOtherFailuresPlayLocally) {
    BackendConnection& c = connection();
    c.onPageReply("401", "1");
    // A 401 means the token has run out, so it starts a refresh and local playback is left alone.
    EXPECT_EQ(count("fetchLocalSchedule"), 0u);
    EXPECT_TRUE(c.isRefreshing());
    // The last entry is valid JSON, but its results are not a list, so it counts as a failure like
    // the others. Five failures must give five calls.
    for (const char* failure : {"error", "no_internet", "404", "502", "{\"results\": 3}"}) {
        c.onPageReply(QString::fromLatin1(failure), "2");
    }
    EXPECT_EQ(count("fetchLocalSchedule"), 5u);
}

// --- the cycle end -------------------------------------------------------------------------

// The update check decides on its own (FileIO); the cycle hands it the record and ingests at once,
// without waiting for any download it may start.
TEST_F(BackendConnectionTest, TheUpdateRecordGoesToTheCheckAndTheSchedulesAreIngestedAtOnce) {
    struct Case {
        const char* name;
        Json update;
        const char* handed;  // nullptr: nothing handed over
    };
    // An incomplete record is still handed over, because judging it is left to the check. Only a
    // page without any record skips the call.
    const Case cases[] = {
        {"no update", nullptr, nullptr},
        {"offer", Json{{"version", "1.5.0"}, {"filePath", "https://x/p.bin"}},
         "update 1.5.0 https://x/p.bin"},
        {"no version", Json{{"filePath", "https://x/p.bin"}}, "update - https://x/p.bin"},
        {"no package", Json{{"version", "1.5.0"}}, "update 1.5.0 -"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The connection is the same in each round, so only the call list is cleared. The page
        // starts a new collection by itself.
        m_calls.clear();
        BackendConnection& c = connection();
        c.onPageReply(QString::fromStdString(schedulePage(1, {"a"}, {}, k.update)), "1");
        c.onCycleDone();
        std::vector<std::string> expected;
        if (k.handed != nullptr) {
            expected.push_back(k.handed);
        }
        // The old download queue has to be cleared before the ingestion runs, or the clearing
        // could remove what the ingestion adds. The comparison of the full list fixes this order.
        expected.push_back("clearDownloadQueue");
        expected.push_back("ingest");
        EXPECT_EQ(m_calls, expected);
        EXPECT_EQ(m_ingested.back(), (std::vector<std::string>{"a"}));
    }
}

TEST_F(BackendConnectionTest, AFailingUpdateCheckStillIngests) {
    // The hook throws while the cycle end is being handled. The exception must stop there and not
    // keep the collected schedules from being ingested.
    m_installThrows = true;
    BackendConnection& c = connection();
    c.onPageReply(QString::fromStdString(schedulePage(
                      1, {"a"}, {}, Json{{"version", "9"}, {"filePath", "https://x/p.bin"}})),
                  "1");
    c.onCycleDone();
    EXPECT_EQ(count("ingest"), 1u);
}

// --- one fetch at a time -------------------------------------------------------------------

TEST_F(BackendConnectionTest, ASecondFetchEndsTheEarlierManagerAndItsCycles) {
    setPage("1", 200, schedulePage(1, {"a"}));
    BackendConnection& c = connection();
    c.fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 1; }));
    // A QPointer turns null when its object is deleted, so the check below works whether the
    // earlier manager is already gone or only stopped.
    QPointer<ApiScheduleIsolatesManager> first = c.apiIsolateManager();
    c.fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 2; }));
    EXPECT_TRUE(first.isNull() || first->isStopped());
    EXPECT_NE(c.apiIsolateManager(), first.data());

    // Only one cycle runs on: one request per pause, not two.
    const size_t before = m_server.requestCount();
    // One full pause. With two managers still running, the count would rise by two, and the settle
    // below gives such a second request time to appear.
    m_timers.advance(300.0);
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 3; }));
    settle();
    EXPECT_EQ(m_server.requestCount(), before + 1);
    EXPECT_EQ(m_ingested.back(), (std::vector<std::string>{"a"}));
}

TEST_F(BackendConnectionTest, AFetchUsesTheTokenStoredWhenItStartedForAllItsCycles) {
    setPage("1", 200, schedulePage(1, {"a"}));
    BackendConnection& c = connection();
    c.fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 1; }));
    // Changed between two cycles of the same manager. The second cycle must still send the earlier
    // token; a new one takes effect only with a new fetch.
    store(prefs::kBearerToken, "access-later");
    m_timers.advance(300.0);
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 2; }));
    for (const auto& request : requestsTo("/player/v1/schedules/content-layouts")) {
        EXPECT_EQ(request.header("Authorization"), "Bearer access-old");
    }
}

// --- token refresh -------------------------------------------------------------------------

TEST_F(BackendConnectionTest, ARenewalStoresThePairAndFetchesTheImageAndSchedulesOnce) {
    setPage("1", 200, schedulePage(1, {"a"}));
    // Keeps the first refresh unanswered while the next two triggers arrive, so they really meet
    // one under way.
    m_refreshDelayMs = 200;
    BackendConnection& c = connection();
    c.refreshIsolateFunction();
    c.refreshIsolateFunction();  // joins the one under way
    c.onPageReply("401", "1");   // so does a second 401
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 1; }));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/player/v1/company-preference").size() == 1; }));
    // Extra time after the expected requests, so that a duplicate refresh, image or page request
    // would be seen by the counts below.
    settle(300);

    const auto refreshes = requestsTo("/cms/v1/auth/refresh-tokens");
    ASSERT_EQ(refreshes.size(), 1u);
    // The refresh is sent with the old access token in the header and the refresh token in the
    // body.
    EXPECT_EQ(refreshes[0].header("Authorization"), "Bearer access-old");
    EXPECT_EQ(Json::parse(refreshes[0].body), (Json{{"refreshToken", "refresh-old"}}));
    EXPECT_EQ(setting(prefs::kBearerToken), "access-new");
    EXPECT_EQ(setting(prefs::kRefreshToken), "refresh-new");
    EXPECT_EQ(setting(prefs::kExpireDate), "2030-01-01T00:00:00.000Z");
    EXPECT_EQ(requestsTo("/player/v1/company-preference").size(), 1u);
    const auto pages = requestsTo("/player/v1/schedules/content-layouts");
    ASSERT_EQ(pages.size(), 1u);
    // The schedule request carries the new token, so fetching began only after the pair had been
    // stored.
    EXPECT_EQ(pages[0].header("Authorization"), "Bearer access-new");
}

// The renewed pair is on disk as soon as the answer has been handled. Settings are written
// on the next turn of the event loop; a crash before it would keep the spent refresh token.
TEST_F(BackendConnectionTest, ARenewedPairIsOnDiskBeforeTheNextTurnOfTheEventLoop) {
    const QString file = CacheHelper::filePath();
    QByteArray onDisk;  // what a crash right after the answer would leave
    // Filled inside the outcome callback, before control returns to the event loop. It stays empty
    // if the file cannot be opened, and the wait below then fails.
    TokenRefresher refresher(
        [&](TokenRefresher::Outcome outcome) {
            EXPECT_EQ(outcome, TokenRefresher::Outcome::Renewed);
            QFile settings(file);
            ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
            onDisk = settings.readAll();
        },
        http::kApiTimeouts);
    ASSERT_TRUE(refresher.refreshIsolateFunction());
    ASSERT_TRUE(waitFor([&] { return !onDisk.isEmpty(); }));

    // The next start reads that file.
    CacheHelper::close();
    // The snapshot goes into a separate file because the original may have been written again
    // since. It is read through CacheHelper, as the tokens do not appear in the file as plain
    // text.
    const QString afterCrash = m_dir.filePath(QStringLiteral("after-crash.json"));
    QFile copy(afterCrash);
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(onDisk);
    copy.close();
    CacheHelper::init(afterCrash);
    EXPECT_EQ(setting(prefs::kBearerToken).toStdString(), "access-new");
    EXPECT_EQ(setting(prefs::kRefreshToken).toStdString(), "refresh-new");
    EXPECT_EQ(setting(prefs::kExpireDate).toStdString(), "2030-01-01T00:00:00.000Z");
}

TEST_F(BackendConnectionTest, ARefusedRefreshWipesTheDevice) {
    // A 401 from the refresh endpoint itself means the refresh token was refused, which is the one
    // outcome that wipes the device.
    m_refreshStatus = 401;
    for (const char* key : {prefs::kId, prefs::kCompany, prefs::kName, prefs::kPlayerAppVersion,
                            prefs::kImageBackGround}) {
        store(key, "value");
    }
    CacheHelper::setBool(QString::fromLatin1(prefs::kIsActivate), true);
    CacheHelper::setBool(QString::fromLatin1(prefs::kImageBackGroundType), true);
    store(prefs::kUuIdRandomGenerate, "identity");
    setPage("1", 200, schedulePage(1, {"a"}));
    BackendConnection& c = connection();
    // A running manager is needed first, so the test can show that the wipe ends it.
    c.fetchScheduleIsolate();
    ASSERT_TRUE(waitFor([&] { return count("ingest") == 1; }));

    c.refreshIsolateFunction();
    ASSERT_TRUE(waitFor([&] { return count("goToSplash") == 1; }));
    // Only the last three calls are compared, because the fetch above has already added its own.
    // Storage and tasks have to be cleared before the splash screen is shown.
    EXPECT_EQ(std::vector<std::string>(m_calls.end() - 3, m_calls.end()),
              (std::vector<std::string>{"clearLocalStorage", "deleteAllTasks", "goToSplash"}));
    for (const char* key : prefs::kActivationKeys) {
        EXPECT_FALSE(hasSetting(key)) << key;
    }
    // The identity and the refresh token's pair stay; activation overwrites them.
    EXPECT_EQ(setting(prefs::kUuIdRandomGenerate), "identity");
    EXPECT_EQ(setting(prefs::kRefreshToken), "refresh-old");
    EXPECT_EQ(setting(prefs::kExpireDate), "2020-01-01");

    // A wiped device stops fetching.
    EXPECT_EQ(c.apiIsolateManager(), nullptr);
    const size_t before = m_server.requestCount();
    // Three full pauses, followed by an explicit fetch: neither a leftover timer nor a direct
    // request may reach the server once the device is wiped.
    m_timers.advance(900.0);
    c.fetchScheduleIsolate();
    settle();
    EXPECT_EQ(m_server.requestCount(), before);
}

TEST_F(BackendConnectionTest, ARefusalOfAReplacedRefreshTokenDoesNotWipe) {
    m_refreshStatus = 401;
    m_refreshDelayMs = 300;
    BackendConnection& c = connection();
    c.refreshIsolateFunction();
    // The request must have reached the server before the token is replaced, so that the refusal
    // concerns the old token and not the new one.
    ASSERT_TRUE(waitFor([&] { return !requestsTo("/cms/v1/auth/refresh-tokens").empty(); }));
    store(prefs::kRefreshToken, "refresh-from-activation");
    // When the refusal arrives, the stored refresh token is no longer the one that was sent. The
    // refusal then says nothing about the current pair, so the device keeps its activation.
    ASSERT_TRUE(waitFor([&] { return !c.isRefreshing(); }));
    settle();
    EXPECT_EQ(count("goToSplash"), 0u);
    EXPECT_TRUE(hasSetting(prefs::kBearerToken));
}

TEST_F(BackendConnectionTest, AFailedRefreshChangesNothingAndStartsNothing) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The last two have status 200 and an access token but lack another part of the pair. A
    // partial pair must not be stored, since it would overwrite tokens that may still work.
    const Case cases[] = {
        {"500", 500, ""},
        {"400", 400, R"({"code":400})"},
        {"not json", 200, "<html>"},
        {"no refresh token", 200,
         R"({"access":{"token":"x","expires":"2030"},"refresh":{"expires":"2030"}})"},
        {"no expiry", 200, R"({"access":{"token":"x"},"refresh":{"token":"y"}})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        m_server.clearRequests();
        m_refreshStatus = k.status;
        m_refreshBody = k.body;
        // The same connection serves each round, so this also shows that a failed refresh does not
        // block the next one.
        BackendConnection& c = connection();
        c.refreshIsolateFunction();
        ASSERT_TRUE(waitFor([&] { return !c.isRefreshing(); }));
        settle();
        EXPECT_EQ(setting(prefs::kBearerToken), "access-old");
        EXPECT_EQ(setting(prefs::kRefreshToken), "refresh-old");
        EXPECT_EQ(m_server.requestCount(), 1u);  // the refresh alone
        EXPECT_TRUE(m_calls.empty());
    }
}

TEST_F(BackendConnectionTest,
       ARefreshGoesToTheContentManagementAddressWithAnEmptyTokenIfNoneIsStored) {
    CacheHelper::clearPrefs(QString::fromLatin1(prefs::kRefreshToken));
    // The answer is made to fail so that it changes nothing; only the request matters here. It has
    // to go to the /cms/v1 path, although the other calls use /player/v1.
    m_refreshStatus = 500;
    BackendConnection& c = connection();
    c.refreshIsolateFunction();
    ASSERT_TRUE(waitFor([&] { return !c.isRefreshing(); }));
    const auto refreshes = requestsTo("/cms/v1/auth/refresh-tokens");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(Json::parse(refreshes[0].body), (Json{{"refreshToken", ""}}));
}

// --- background image ----------------------------------------------------------------------

TEST_F(BackendConnectionTest, ANewBackgroundRedrawsTheIdleViewButNeverEndsAScheduleOnScreen) {
    const std::string image(3000, 'i');
    m_server.respond("GET", "/files/logo.png", 200, image, "image/png");
    m_server.respond(
        "GET", "/player/v1/company-preference", 200,
        Json{{"signedUrl", (m_server.baseUrl() + "/files/logo.png?sig=1").toStdString()}}.dump());
    for (const bool onScreen : {true, false}) {
        SCOPED_TRACE(onScreen ? "schedule on screen" : "idle");
        m_onScreen = onScreen;
        m_calls.clear();
        // The file and the setting from the earlier round are removed, so the image has to be
        // downloaded again and the wait below can end only when a new path has been stored.
        QFile::remove(connection().imageFolder() + "logo.png");
        CacheHelper::clearPrefs(QString::fromLatin1(prefs::kImageBackGround));
        connection().preferencesIsolateImage();
        ASSERT_TRUE(waitFor([&] { return hasSetting(prefs::kImageBackGround); }));
        // The redraw may follow the storing of the path, so a little more time passes before the
        // calls are counted. With a schedule on screen, the same wait shows that none comes.
        settle();
        EXPECT_EQ(setting(prefs::kImageBackGround), connection().imageFolder() + "logo.png");
        EXPECT_TRUE(CacheHelper::getBool(QString::fromLatin1(prefs::kImageBackGroundType)));
        EXPECT_EQ(count("finishSchedule"), onScreen ? 0u : 1u);
    }
}

// --- schedule-sync notice ------------------------------------------------------------------

TEST_F(BackendConnectionTest, TheSyncNoticeEmptiesTheIdsOnlyWhenItSucceeds) {
    const QString body = QStringLiteral(R"({"scheduleIds":["a","b"]})");
    // Success comes last, after two failures that must leave the ids alone. The list is filled
    // again in each round, so the rounds do not depend on one another.
    for (const int status : {500, 401, 200}) {
        SCOPED_TRACE(status);
        // Cleared so that the first recorded request is the one from this round.
        m_server.clearRequests();
        m_server.respond("PATCH", "/player/v1/schedules/schedule-sync", status, R"({"ok":1})");
        BackendConnection& c = connection();
        c.collectedNonSyncIds = {NonSyncScheduleIds({.scheduleId = "a"}),
                                 NonSyncScheduleIds({.scheduleId = "b"})};
        c.scheduleIsolateSyncFunction(body);
        ASSERT_TRUE(m_server.waitForRequests(1));
        // The server having seen the request does not mean its answer has been handled. Waiting
        // until no call is running lets the result reach the connection before the ids are
        // checked.
        ASSERT_TRUE(waitFor([] { return OneShotCall::running() == 0; }));
        settle(50);
        EXPECT_EQ(c.collectedNonSyncIds.isEmpty(), status == 200);
        const auto sent = m_server.requests()[0];
        EXPECT_EQ(sent.method, "PATCH");
        EXPECT_EQ(sent.body, body.toStdString());
        EXPECT_EQ(sent.header("Authorization"), "Bearer access-old");
    }
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
