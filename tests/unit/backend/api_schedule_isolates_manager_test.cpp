// The paged schedule fetch: page order, cycles, the pause, failure replies and stopping.

#ifdef TALVO_HAVE_HTTPLIB

#include "core/backend/api_schedule_isolates_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "core/runtime/jitter.h"

#include "backend_test_support.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

// Runs the manager against the fake backend while its pauses follow virtual time. Replies and
// finished cycles are recorded separately, because a failed cycle delivers a reply but never
// reports its end.
class FetchManagerTest : public BackendFixture {
  protected:
    void SetUp() override {
        BackendFixture::SetUp();
        servePages();
    }
    // The manager uses the fixture's timers and its callbacks write to this object, so it goes
    // before the base class takes its own parts down.
    void TearDown() override {
        m_manager.reset();
        BackendFixture::TearDown();
    }

    // Replaces any earlier manager but leaves the recorded replies, cycle count and server
    // requests alone. Tests that call it repeatedly clear what they compare.
    void startManager(const QString& token = QStringLiteral("token-one"),
                      http::Timeouts timeouts = http::kApiTimeouts, Jitter* jitter = nullptr) {
        ApiScheduleIsolatesManager::Options options;
        options.timers = &m_timers;
        options.timeouts = timeouts;
        options.jitter = jitter;
        m_manager = std::make_unique<ApiScheduleIsolatesManager>(
            playerUrl(), token, [this] { ++m_cyclesDone; },
            [this](const QString& reply, const QString& page) {
                // Stored as page then reply, the reverse of the callback's argument order.
                m_replies.emplace_back(page.toStdString(), reply.toStdString());
            },
            options);
        m_manager->start();
        m_manager->sendInitialPage();
    }

    bool waitForReplies(size_t count) {
        return waitFor([&] { return m_replies.size() >= count; });
    }
    bool waitForCycles(int count) {
        return waitFor([&] { return m_cyclesDone >= count; });
    }
    // Moves virtual time to just before the end of the pause, then past it.
    void passThePause() {
        // 299 + 1 makes the full pause of 300 s. The check in between compares against the count
        // from notePause, which therefore has to be called first, once the cycle has ended.
        m_timers.advance(299.0);
        settle();
        EXPECT_EQ(m_server.requestCount(), m_requestsBeforePause) << "asked before the pause ended";
        m_timers.advance(1.0);
    }
    void notePause() { m_requestsBeforePause = m_server.requestCount(); }

    std::unique_ptr<ApiScheduleIsolatesManager> m_manager;
    std::vector<std::pair<std::string, std::string>> m_replies;
    int m_cyclesDone = 0;
    size_t m_requestsBeforePause = 0;
};

TEST_F(FetchManagerTest, AsksEveryPageInOrderOnePerReplyAndStartsTheNextCycleAfterThePause) {
    setPage("1", 200, schedulePage(3, {"a"}));
    setPage("2", 200, schedulePage(3, {"b"}));
    setPage("3", 200, schedulePage(3, {"c"}));
    startManager();
    ASSERT_TRUE(waitForCycles(1));
    EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_EQ(m_replies.size(), 3u);
    EXPECT_EQ(m_replies[2].first, "3");
    // The handler receives the body exactly as the server sent it, not a parsed or rewritten form.
    EXPECT_EQ(m_replies[2].second, schedulePage(3, {"c"}));
    for (const auto& request : m_server.requests()) {
        EXPECT_EQ(request.query.find("nextNDays")->second, "2");
        EXPECT_EQ(request.query.find("limit")->second, "10");
        EXPECT_EQ(request.header("Authorization"), "Bearer token-one");
    }
    EXPECT_TRUE(m_manager->isPausing());

    notePause();
    passThePause();
    ASSERT_TRUE(waitForCycles(2));
    EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1", "2", "3", "1", "2", "3"}));
}

TEST_F(FetchManagerTest, AFirstPageWithoutFurtherPagesEndsTheCycleAtOnce) {
    // A total of 1, 0, a negative number or none at all must each be treated as a single page,
    // with no request for page 2.
    for (const std::optional<int> total : {std::optional<int>(1), std::optional<int>(0),
                                           std::optional<int>(-4), std::optional<int>()}) {
        SCOPED_TRACE(total ? std::to_string(*total) : "no totalPages");
        // The server and the counters outlive each round, so they are cleared to let the expected
        // page lists start from nothing.
        m_server.clearRequests();
        m_cyclesDone = 0;
        setPage("1", 200, schedulePage(total, {"a"}));
        startManager();
        ASSERT_TRUE(waitForCycles(1));
        EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1"}));
        notePause();
        passThePause();
        ASSERT_TRUE(waitFor([&] { return m_server.requestCount() == 2; }));
        EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1", "1"}));
        ASSERT_TRUE(waitForCycles(2));
        // Ends this round's manager so that its pending pause cannot send a request during the
        // next round.
        m_manager.reset();
    }
}

// Screens of a fleet do not ask in step: each pause, after a whole cycle or a failed one, is drawn
// anew within +/- 20 % of 300 s.
TEST_F(FetchManagerTest, WithJitterEachPauseIsDrawnAnewAroundFiveMinutes) {
    Jitter jitter(20, 7);
    setPage("1", 200, schedulePage(1, {"a"}));
    startManager(QStringLiteral("token-one"), http::kApiTimeouts, &jitter);
    std::vector<std::int64_t> pauses;
    for (int cycle = 1; cycle <= 6; ++cycle) {
        if (cycle == 4) {
            setPage("1", 503, "");  // the rest end as failures
        }
        ASSERT_TRUE(waitFor([&] { return m_manager->isPausing(); }));
        // The due time minus the current virtual time is the length of the pause. Twenty percent
        // of 300 s is 60 s, hence the limits 240,000 and 360,000 ms.
        pauses.push_back(m_timers.nextDueMs() - m_clock.monotonicMs());
        EXPECT_GE(pauses.back(), 240'000);
        EXPECT_LE(pauses.back(), 360'000);
        // Noted before time moves, so exactly one new request can be expected. Seeing it also
        // proves the pause is over, and the next round does not measure the same one again.
        const size_t asked = m_server.requestCount();
        m_timers.advance(std::chrono::milliseconds(pauses.back()));
        ASSERT_TRUE(waitFor([&] { return m_server.requestCount() == asked + 1; }));
    }
    // Drawn anew each time, not once.
    EXPECT_EQ(std::set<std::int64_t>(pauses.begin(), pauses.end()).size(), pauses.size());
}

// A failure reply ends the cycle without its end, and a new cycle from page "1" follows after
// the same pause; a single bad answer never ends fetching for good.
TEST_F(FetchManagerTest, AFailureReplyIsPassedOnAndTheFetchResumesAfterThePause) {
    struct Case {
        const char* name;
        std::string failingPage;
        int status;
        std::string body;
        std::string reply;
    };
    // An HTTP error reaches the handler as its status number in text, whatever the body was. A 200
    // answer that cannot be read as a page is handed over unchanged.
    const Case cases[] = {
        {"404 on page 1", "1", 404, "", "404"},
        {"401 on page 1", "1", 401, R"({"code":401})", "401"},
        {"500 on page 2", "2", 500, "", "500"},
        {"502 on page 2", "2", 502, "<html>bad gateway</html>", "502"},
        {"not a page", "1", 200, "<html>maintenance</html>", "<html>maintenance</html>"},
        {"a list, not a page", "2", 200, "[]", "[]"},
        {"a page that fails to read", "2", 200, R"({"results":[{"schedule_id":7}]})",
         R"({"results":[{"schedule_id":7}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.clearRequests();
        m_replies.clear();
        m_cyclesDone = 0;
        setPage("1", 200, schedulePage(2, {"a"}));
        setPage("2", 200, schedulePage(2, {"b"}));
        // Set last, so it overrides one of the two good pages above and leaves the other in place.
        setPage(c.failingPage, c.status, c.body);
        startManager();
        // A failure on page 1 gives one reply. A failure on page 2 comes after a good page 1, so
        // it gives two.
        const size_t expected = c.failingPage == "1" ? 1 : 2;
        ASSERT_TRUE(waitForReplies(expected));
        EXPECT_EQ(m_replies.back(), std::make_pair(c.failingPage, c.reply));
        EXPECT_EQ(m_cyclesDone, 0);
        EXPECT_TRUE(m_manager->isPausing());

        // The backend recovers: the next cycle runs whole.
        setPage(c.failingPage, 200, schedulePage(2, {"x"}));
        notePause();
        passThePause();
        ASSERT_TRUE(waitForCycles(1));
        // The requests of the failed cycle plus a full cycle of two pages: 1 + 2 = 3 when page 1
        // failed, 2 + 2 = 4 when page 2 did.
        EXPECT_EQ(pagesAsked().size(), expected + 2);
        EXPECT_EQ(pagesAsked().back(), "2");
        m_manager.reset();
    }
}

TEST_F(FetchManagerTest, AServerThatNeverAnswersEndsTheCycleAsNoInternet) {
    setPageHangs("1");
    // Virtual time is never advanced here, so these limits run out in real time. They are kept
    // short so that the test does not wait for the usual ones.
    startManager(QStringLiteral("token-one"), {300ms, 2000ms});
    ASSERT_TRUE(waitForReplies(1));
    EXPECT_EQ(m_replies[0], std::make_pair(std::string("1"), std::string("no_internet")));
    EXPECT_TRUE(m_manager->isPausing());
}

TEST_F(FetchManagerTest, ARefusedConnectionIsNoInternet) {
    // Built by hand because startManager always uses the fake server's address, and this test
    // needs one where no server listens.
    ApiScheduleIsolatesManager::Options options;
    options.timers = &m_timers;
    QString reply;
    const QString deadAddress = QStringLiteral("https://localhost:1/player/v1/");
    m_manager = std::make_unique<ApiScheduleIsolatesManager>(
        deadAddress, "t", [] {}, [&](const QString& text, const QString&) { reply = text; },
        options);
    m_manager->start();
    m_manager->sendInitialPage();
    ASSERT_TRUE(waitFor([&] { return !reply.isEmpty(); }));
    EXPECT_EQ(reply, "no_internet");
}

TEST_F(FetchManagerTest, AStoppedManagerAsksNothingMoreAndDeliversNothingMore) {
    setPage("1", 200, schedulePage(1, {"a"}));
    startManager();
    ASSERT_TRUE(waitForCycles(1));
    m_manager->stop();
    // Twice the length of a pause, so a timer left over from before the stop would certainly have
    // fired.
    m_timers.advance(600.0);
    settle();
    EXPECT_EQ(m_server.requestCount(), 1u);

    // Stopped with a page in flight: its reply never arrives.
    m_replies.clear();
    setPageHangs("1");
    startManager();
    // The count still includes the request from the first half of the test, so the one now hanging
    // is the second. The stop must not come before it has reached the server.
    ASSERT_TRUE(m_server.waitForRequests(2));
    m_manager->stop();
    // The server answers only after the stop, so the reply comes back to a manager that must no
    // longer pass it on.
    release();
    settle(300);
    EXPECT_TRUE(m_replies.empty());
}

TEST_F(FetchManagerTest, AHandlerThatStopsTheManagerEndsItAtOnce) {
    setPage("1", 200, schedulePage(2, {"a"}));
    setPage("2", 200, schedulePage(2, {"b"}));
    ApiScheduleIsolatesManager::Options options;
    options.timers = &m_timers;
    m_manager = std::make_unique<ApiScheduleIsolatesManager>(
        playerUrl(), "t", [this] { ++m_cyclesDone; },
        [this](const QString&, const QString&) { m_manager->stop(); }, options);
    // The handler calls stop from inside the manager's own reply callback. Although the page
    // announces two pages, the manager must then neither ask for page 2 nor start a pause, which
    // is why no timer may be pending at the end.
    m_manager->start();
    m_manager->sendInitialPage();
    ASSERT_TRUE(m_server.waitForRequests(1));
    settle(300);
    EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(m_timers.pendingCount(), 0);
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
