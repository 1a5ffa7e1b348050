// The activity log and its keep against the development backend's search endpoint: a cluster
// that is down (503) while the network stays up, then back.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/telemetry/activity_log.h"
#include "core/telemetry/log_document.h"
#include "support/dev_backend_process.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

namespace talvo::test {
namespace {

using Json = DevBackendProcess::Json;

constexpr const char* kUser = "keep-writer";
constexpr const char* kPassword = "keep-Pa55-test";

// Runs a real ActivityLog against a backend process, with time under the test's control: replies
// arrive in real time, but pauses between rounds pass only when m_timers is advanced.
class ActivityKeepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
        tls::setExtraCaFile(devBackendMaterial().caFile);
    }
    // The log goes first, while the backend, the settings and the clock it was given still exist.
    // m_started keeps a backend that never came up from being stopped.
    void TearDown() override {
        m_log.reset();
        if (m_started) {
            m_backend.stop();
        }
        tls::setExtraCaFile(QString());
        CacheHelper::close();
    }

    // Starts the backend with the given faults and then builds the log, in that order because the
    // log's settings need the backend's origin.
    void start(const Json& faults) {
        Json scenario = Json::object();
        scenario["search"] = Json{{"user", kUser}, {"password", kPassword}};
        scenario["faults"] = faults;
        QString error;
        ASSERT_TRUE(m_backend.start(scenario, {}, &error)) << error.toStdString();
        m_started = true;
        ActivityLog::Options options;
        options.keep.filePath = m_dir.filePath(QStringLiteral("databases/keep.db"));
        m_log = std::make_unique<ActivityLog>(
            ElasticClient::Settings{QString::fromStdString(m_backend.origin()), kUser, kPassword,
                                    std::chrono::seconds(20)},
            ActivityLog::Services{&m_clock, &m_timers, [] { return true; }}, options);
    }

    // The activity types the cluster has stored.
    std::vector<std::string> stored() const {
        std::vector<std::string> types;
        const auto reply = m_backend.request("GET", "/__admin/documents");
        // An empty body counts as no documents, and an entry may be the document itself or wrap it
        // under "document".
        for (const auto& entry : Json::parse(reply.body.empty() ? "[]" : reply.body)) {
            const Json& body = entry.contains("document") ? entry["document"] : entry;
            types.push_back(body.value("activityType", ""));
        }
        // Sorted so that the comparison does not depend on the order in which the sends arrived.
        std::sort(types.begin(), types.end());
        return types;
    }

    // True when no send is under way. The tests pair it with a condition on the keep or the timer,
    // since each can change before the last reply is in.
    bool idle() const { return m_log->pendingSends() == 0; }

    QTemporaryDir m_dir;
    DevBackendProcess m_backend;
    bool m_started = false;
    FakeClock m_clock;
    // Built on m_clock, so it must be declared after it.
    FakeTimers m_timers{m_clock};
    std::unique_ptr<ActivityLog> m_log;
};

TEST_F(ActivityKeepTest, AClusterOutageWithTheNetworkUpEndsWithEveryDocumentStored) {
    // Twelve calls get 503: the six new documents and two failed rounds of four (30 s, 60 s).
    start(Json::array({Json{{"endpoint", "search"}, {"status", 503}, {"times", 14}}}));
    for (int i = 0; i < 6; ++i) {
        m_log->elasticLogFunction(LogDocument::playerScreen(QStringLiteral("doc-%1").arg(i),
                                                            QStringLiteral("dev-k"),
                                                            QStringLiteral("acme"), m_clock));
    }
    // Each of the six first sends has failed by now and its document has moved into the keep.
    ASSERT_TRUE(waitFor([&] { return idle() && m_log->keep().size() == 6; }, 20000));
    EXPECT_TRUE(stored().empty());

    for (const int pause : {30, 60}) {
        m_timers.advance(std::chrono::seconds(pause));
        // Waiting for the next resend to be scheduled matters: the clock may only move on once
        // that timer exists.
        ASSERT_TRUE(waitFor([&] { return idle() && m_log->resendScheduled(); }, 20000));
        // A failed round takes nothing out of the keep.
        EXPECT_EQ(m_log->keep().size(), 6u) << "after the round of " << pause << " s";
    }
    // 6 first sends + 2 rounds of 4 = 14, which uses up the fault's 14 times, so the next request
    // is the first to succeed.
    EXPECT_EQ(m_backend.requests("search").size(), 14u);

    // The cluster is back: the next round (120 s on) stores everything, no link change needed.
    m_timers.advance(std::chrono::seconds(120));
    ASSERT_TRUE(waitFor([&] { return idle() && m_log->keep().size() == 0; }, 20000));
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"doc-0", "doc-1", "doc-2", "doc-3", "doc-4", "doc-5"}));
    // With the keep empty there is nothing left to send, so no timer remains.
    EXPECT_FALSE(m_log->resendScheduled());
    const Json requests = m_backend.requests("search");
    ASSERT_EQ(requests.size(), 20u);
    // Requests 0 to 13 met the fault; 14 to 19 are the six stored documents, one request each.
    for (std::size_t i = 14; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["status"], 201);
        EXPECT_EQ(requests[i]["authOk"], true);
    }
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
