/*
 * Runs the connectivity service and its listener without a network or real waiting. Link kinds
 * come from a fake notifier, each name lookup stays open until the test answers it, and offline
 * re-checks fire only when the fake timers are advanced. The service tests then compare the
 * emitted values and the number of lookups. The listener tests feed values straight to onValue and
 * compare the exact order of the actions it calls.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <set>
#include <vector>

#include "core/runtime/jitter.h"
#include "core/telemetry/connectivity_listener.h"
#include "core/telemetry/connectivity_service.h"
#include "platform/connectivity_notifier.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

namespace talvo {
namespace {

using test::FakeClock;
using test::FakeTimers;

class FakeNotifier final : public ConnectivityNotifier {
  public:
    QStringList connectionKinds() const override { return kinds; }
    // The list is stored before the signal goes out, so a slot that reads connectionKinds() during
    // the notice sees the same kinds as its argument.
    void change(QStringList next) {
        kinds = std::move(next);
        emit changed(kinds);
    }
    QStringList kinds{QStringLiteral("ethernet")};
};

// A resolver whose answers the test gives one by one.
struct FakeLookup {
    std::vector<std::function<void(bool)>> pending;
    int calls = 0;
    ConnectivityService::Lookup function() {
        // The returned function keeps a pointer to this object, so the lookup must outlive the
        // service that holds it. The fixture ensures this by declaring m_lookup before m_service.
        return [this](const QString&, std::function<void(bool)> done) {
            ++calls;
            pending.push_back(std::move(done));
        };
    }
    void answer(bool resolved) {
        ASSERT_FALSE(pending.empty());
        // The callback is copied out and removed before it runs, because an answer can start the
        // next lookup at once and push onto pending during the call.
        auto done = pending.front();
        pending.erase(pending.begin());
        done(resolved);
    }
};

class ConnectivityServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApp();
        m_service = std::make_unique<ConnectivityService>(
            m_notifier, m_timers, ConnectivityService::Settings{}, m_lookup.function());
        QObject::connect(m_service.get(), &ConnectivityService::internetChanged,
                         [this](bool online) { m_values.push_back(online); });
    }

    // Declaration order matters: the timers refer to the clock, and the service is destroyed
    // before the clock, timers, notifier and lookup it works with.
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    FakeNotifier m_notifier;
    FakeLookup m_lookup;
    std::unique_ptr<ConnectivityService> m_service;
    std::vector<bool> m_values;
};

TEST_F(ConnectivityServiceTest, InitialValueComesFromTheLookupAndNoneNeedsNoLookup) {
    m_service->start();
    EXPECT_TRUE(m_values.empty()) << "emitted before the lookup answered";
    m_lookup.answer(true);
    m_notifier.change({QStringLiteral("none")});
    m_notifier.change({});
    // Both "none" and an empty list give false at once with no lookup. The second false shows that
    // an unchanged value is emitted again.
    EXPECT_EQ(m_values, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(m_lookup.calls, 1);
}

TEST_F(ConnectivityServiceTest, LinkWithoutNameResolutionIsOffline) {
    m_service->start();
    m_lookup.answer(false);
    EXPECT_EQ(m_values, std::vector<bool>{false});
}

// Two notices arrive while the first lookup is open. They start nothing themselves and merge into
// a single second lookup, which begins inside the first answer.
TEST_F(ConnectivityServiceTest, NoticesDuringALookupGiveOneMoreCheckAfterIt) {
    m_service->start();
    m_notifier.change({QStringLiteral("wifi")});
    m_notifier.change({QStringLiteral("ethernet")});
    EXPECT_EQ(m_lookup.calls, 1);
    m_lookup.answer(true);
    EXPECT_EQ(m_lookup.calls, 2);
    m_lookup.answer(true);
    EXPECT_EQ(m_values, (std::vector<bool>{true, true}));
    EXPECT_TRUE(m_lookup.pending.empty());
}

TEST_F(ConnectivityServiceTest, WhileOfflineChecksAgainEvery30SecondsUntilTheReturn) {
    m_service->start();
    m_lookup.answer(false);  // name server not answering at boot; no link change will follow
    m_timers.advance(std::chrono::seconds(29));
    EXPECT_EQ(m_lookup.calls, 1);
    m_timers.advance(std::chrono::seconds(1));
    ASSERT_EQ(m_lookup.calls, 2);
    m_lookup.answer(false);
    m_timers.advance(std::chrono::seconds(30));
    ASSERT_EQ(m_lookup.calls, 3);
    m_lookup.answer(true);
    EXPECT_EQ(m_values, (std::vector<bool>{false, false, true}));
    // Five minutes would hold ten 30-second periods, so a re-check timer left running would show
    // up in the count.
    m_timers.advance(std::chrono::minutes(5));
    EXPECT_EQ(m_lookup.calls, 3) << "online: no periodic checks";

    m_notifier.change({QStringLiteral("none")});  // cable out: re-checks find no link
    m_timers.advance(std::chrono::seconds(30));
    EXPECT_EQ(m_lookup.calls, 3);
    // Setting the field directly skips the signal, so only the next timed re-check can find the
    // link.
    m_notifier.kinds = {QStringLiteral("ethernet")};  // back without a notice
    m_timers.advance(std::chrono::seconds(30));
    ASSERT_EQ(m_lookup.calls, 4);
    m_lookup.answer(true);
    EXPECT_TRUE(m_values.back());
}

// Twenty percent of 30,000 ms is 6,000 ms, which gives the accepted range of 24,000 to 36,000 ms.
TEST_F(ConnectivityServiceTest, WithJitterEachOfflineRecheckIsDrawnAnewAroundThirtySeconds) {
    Jitter jitter(20, 13);
    ConnectivityService::Settings settings;
    settings.jitter = &jitter;
    // This replaces the fixture's service, and the signal connection goes with the old one, so
    // m_values stays empty here.
    m_service =
        std::make_unique<ConnectivityService>(m_notifier, m_timers, settings, m_lookup.function());
    m_service->start();
    m_lookup.answer(false);
    std::set<std::int64_t> gaps;
    // Counting starts at 2 because start() made the first lookup; rounds 2 to 7 give six gaps. The
    // set drops equal values, so a size of 6 means no gap repeated.
    for (int recheck = 2; recheck <= 7; ++recheck) {
        ASSERT_EQ(m_timers.pendingCount(), 1);
        const std::int64_t gap = m_timers.nextDueMs() - m_clock.monotonicMs();
        EXPECT_GE(gap, 24'000);
        EXPECT_LE(gap, 36'000);
        gaps.insert(gap);
        m_timers.advance(std::chrono::milliseconds(gap));
        ASSERT_EQ(m_lookup.calls, recheck);
        m_lookup.answer(false);
    }
    EXPECT_EQ(gaps.size(), 6U) << "the interval is drawn once, not each time";
    m_service.reset();  // before the jitter it draws from
}

struct ListenerLog {
    QStringList calls;
    bool deviceInfoSent = false;
    bool storageSent = false;

    // The entries are matched to the action fields by position, so their order must follow the
    // struct. The flags are read through this at call time, which lets a test change them after
    // the listener is built.
    ConnectivityListener::Actions actions() {
        auto record = [this](const char* name) {
            return [this, name] { calls << QString::fromLatin1(name); };
        };
        return {
            [this](const QString& activity) { calls << QStringLiteral("log ") + activity; },
            [this] { return deviceInfoSent; },
            record("sendDevicesInfo"),
            [this] { return storageSent; },
            record("storageStatPatch"),
            record("syncLocalLogs"),
            record("fetch"),
            [this](bool online) {
                calls << (online ? QStringLiteral("online") : QStringLiteral("offline"));
            },
            record("badge"),
            {},
        };
    }
};

TEST(ConnectivityListenerTest, LossIsLoggedOnTheReturnThenReportsSyncAndFetch) {
    FakeClock clock;
    ListenerLog log;
    ConnectivityListener listener(log.actions(), clock);
    // Going offline only reports the state and updates the badge; the loss itself is written to
    // the log when the connection returns.
    listener.onValue(false);
    EXPECT_EQ(log.calls, (QStringList{"offline", "badge"}));
    ASSERT_TRUE(listener.offlineSince().has_value());
    EXPECT_TRUE(listener.offlineSince()->endsWith(QLatin1Char('Z')));

    log.calls.clear();
    listener.onValue(true);
    EXPECT_EQ(log.calls,
              (QStringList{"log Device Offline", "sendDevicesInfo", "log Device Info Received",
                           "storageStatPatch", "syncLocalLogs", "fetch", "online", "badge"}));
    EXPECT_FALSE(listener.offlineSince().has_value());

    // Reports accepted: a later change between connections only re-sends logs and fetches.
    log.deviceInfoSent = log.storageSent = true;
    log.calls.clear();
    listener.onValue(true);
    EXPECT_EQ(log.calls, (QStringList{"syncLocalLogs", "fetch", "online", "badge"}));
}

TEST(ConnectivityListenerTest, MissingActionIsRefused) {
    FakeClock clock;
    ListenerLog log;
    auto actions = log.actions();
    // Construction fails for this empty action, although the last entry in ListenerLog::actions()
    // is also empty and is accepted.
    actions.syncLocalLogs = {};
    EXPECT_THROW(ConnectivityListener(actions, clock), std::invalid_argument);
}

}  // namespace
}  // namespace talvo
