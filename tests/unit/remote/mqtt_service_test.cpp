/*
 * Runs MqttService sessions against a real mosquitto broker over TLS, a plain TCP listener or a
 * peer that never answers, and checks delivery, reconnection, refusals, log content, teardown and
 * queue bounds. The network side runs in real time and is awaited with test::waitFor, while
 * reconnection delays run on a fake clock that moves when a test advances it. A test therefore
 * waits first for reconnectPending(), then advances the timers, then waits again for the outcome.
 * Sessions built by makeService report into the fixture's lists of messages and failures, which
 * the assertions read. Since a connected session may not have its subscription in place yet,
 * several tests publish repeatedly until one message lands.
 */
#include "core/remote/mqtt_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/remote/remote_command_handler.h"
#include "recording_operations.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo {
namespace {

using test::FakeClock;
using test::FakeTimers;
using test::MosquittoBroker;
using test::TestCa;

const QString kUser = QStringLiteral("talvo");
const QString kPassword = QStringLiteral("s3cret-Pa55");

// One delivered message. The payload stays as raw bytes so that assertions compare what was
// delivered, before any text decoding.
struct Received {
    QString topic;
    QByteArray payload;
};

// Holds the virtual time and the two result lists that a test's sessions share. Sessions are
// locals of a test, or members of a derived fixture, so they go before the lists and timers they
// refer to.
class MqttServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { test::qtApp(); }

    // The defaults fit a broker started with the localhost certificate, kUser and kPassword. Tests
    // that need a refusal, another limit or another peer change single fields of the result before
    // the session is built, since makeService takes the settings as they then are.
    static MqttService::Settings settingsFor(int port, QString password = kPassword,
                                             QString clientId = QStringLiteral("dev-1")) {
        MqttService::Settings settings;
        settings.host = QStringLiteral("localhost");
        settings.port = port;
        settings.clientId = clientId;
        settings.userName = kUser;
        settings.password = password;
        settings.caFile = TestCa::shared().caFile();
        return settings;
    }

    std::unique_ptr<MqttService> makeService(int port, QString password = kPassword,
                                             QString clientId = QStringLiteral("dev-1")) {
        return makeService(settingsFor(port, password, clientId));
    }

    // Both signals are hooked up before the caller can call connect(), so not even the first
    // failure is missed. The lambdas hold this fixture, and the service refers to m_timers, so the
    // returned session must not outlive the fixture. Two sessions made here write to the same
    // lists.
    std::unique_ptr<MqttService> makeService(const MqttService::Settings& settings) {
        auto service = std::make_unique<MqttService>(settings, m_timers);
        QObject::connect(service.get(), &MqttService::messageReceived,
                         [this](const QString& topic, const QByteArray& payload) {
                             m_received.push_back({topic, payload});
                         });
        QObject::connect(service.get(), &MqttService::connectionFailed,
                         [this](const QString& error) { m_failures << error; });
        return service;
    }

    // Waits until the failed attempt has armed the reconnection timer.
    bool waitForRetry(MqttService& service) {
        return test::waitFor([&] { return service.reconnectPending(); });
    }

    // Must stay declared ahead of m_timers, which is built on a reference to it and is destroyed
    // first.
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    std::vector<Received> m_received;
    // One entry per connectionFailed signal, so its size tells how many attempts have failed so
    // far and its last entry tells why.
    QStringList m_failures;
};

// Follows one message in each direction. The topic is subscribed twice, before and after
// connecting, so a second subscription at the broker would show up as a doubled command in the
// count at the end.
TEST_F(MqttServiceTest, ConnectsSubscribesOnceReceivesAndPublishes) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    auto player = makeService(broker.port());
    player->subscribe(QStringLiteral("device/dev-1"));  // before the connection: kept for it
    player->connect();
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
    player->subscribe(QStringLiteral("device/dev-1"));  // held already: no second subscription
    EXPECT_EQ(player->subscribedTopics(), QStringList{QStringLiteral("device/dev-1")});

    ASSERT_TRUE(
        broker.publish(QStringLiteral("device/dev-1"), QStringLiteral("data: cancelSchedule")));
    ASSERT_TRUE(test::waitFor([&] { return !m_received.empty(); }));
    EXPECT_EQ(m_received[0].topic, QStringLiteral("device/dev-1"));
    EXPECT_EQ(m_received[0].payload, QByteArray("data: cancelSchedule"));

    // The player's own notice reaches another client of the broker.
    std::vector<Received> backend;
    // The second session needs a client id of its own: an MQTT broker ends an existing session
    // when another client connects with the same id.
    auto listener = makeService(broker.port(), kPassword, QStringLiteral("backend"));
    QObject::connect(listener.get(), &MqttService::messageReceived,
                     [&](const QString& topic, const QByteArray& payload) {
                         backend.push_back({topic, payload});
                     });
    listener->subscribe(QStringLiteral("scheduleCompleted"));
    listener->connect();
    ASSERT_TRUE(test::waitFor([&] { return listener->isConnected(); }));
    // The notice is sent again on each poll, because the listener may be connected before the
    // broker has handled its subscription. Several copies can therefore reach backend, which is
    // why its size is not checked and just the first entry is compared.
    ASSERT_TRUE(test::waitFor([&] {
        return player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{\"a\":1}")) &&
               !backend.empty();
    }));
    EXPECT_EQ(backend[0].payload, QByteArray("{\"a\":1}"));
    const auto commands = std::count_if(m_received.begin(), m_received.end(), [](const auto& m) {
        return m.topic == QStringLiteral("device/dev-1");
    });
    // The command was published once, so a count of 2 would mean that the repeated subscribe() led
    // to a second delivery.
    EXPECT_EQ(commands, 1) << "a message was delivered twice";
}

TEST_F(MqttServiceTest, BrokerRestartReconnectsResubscribesAndDeliversOnce) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    auto player = makeService(broker.port());
    player->subscribe(QStringLiteral("device/dev-1"));
    player->connect();
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));

    broker.stop();
    // Both conditions are needed: the loss must have been noticed and the timer armed, or the
    // advance below would move the clock with nothing due.
    ASSERT_TRUE(
        test::waitFor([&] { return !player->isConnected() && player->reconnectPending(); }));
    // While the connection is down publish() reports failure to its caller, so a notice cannot be
    // taken for sent.
    EXPECT_FALSE(player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{}")));
    // The broker comes back on its previous port, since the session keeps the port from its
    // settings.
    broker.start(broker.port());
    const std::int64_t before = m_clock.monotonicMs();
    m_timers.advance(std::chrono::seconds(10));
    EXPECT_EQ(m_clock.monotonicMs() - before, 10000);
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));

    // The subscription is in place once the broker has handled it: send distinct commands until
    // one lands, then check that none of them arrived twice.
    int sent = 0;
    // The inner wait gives each command 500 ms, then the outer one sends the next. The counter
    // makes the texts differ, as in "updateContent 1" and "updateContent 2", so equal payloads in
    // m_received can come just from a repeated delivery.
    ASSERT_TRUE(test::waitFor([&] {
        broker.publish(QStringLiteral("device/dev-1"),
                       QStringLiteral("updateContent %1").arg(++sent));
        return test::waitFor([&] { return !m_received.empty(); }, 500);
    }));
    test::waitFor([] { return false; }, 500);  // time for a duplicate to show up
    QStringList payloads;
    for (const auto& message : m_received) {
        payloads << QString::fromUtf8(message.payload);
    }
    payloads.removeDuplicates();
    // If "updateContent 1" had arrived twice, m_received would hold 2 messages while the list
    // without duplicates holds 1, and the comparison would fail.
    EXPECT_EQ(payloads.size(), static_cast<qsizetype>(m_received.size())) << "delivered twice";
}

// One reason for the broker or the session to refuse. Each case below sets a single flag and
// leaves the other side valid, so the refusal can be put down to that one cause.
struct RefusalCase {
    const char* name;
    bool untrustedCertificate;
    bool wrongPassword;
};

class MqttRefusal : public MqttServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

// A first failure, a 10 s advance and a second failure show that the session keeps trying after a
// refusal. No attempt may get as far as the connected signal.
TEST_P(MqttRefusal, IsRefusedAndRetriedNeverAccepted) {
    const auto pair = GetParam().untrustedCertificate ? TestCa::shared().untrustedLocalhost()
                                                      : TestCa::shared().localhost();
    MosquittoBroker broker(pair.certFile, pair.keyFile, kUser, kPassword);
    broker.start();
    auto player =
        makeService(broker.port(), GetParam().wrongPassword ? QStringLiteral("wrong") : kPassword);
    // Records the signal itself, because a connection that came up briefly and fell again would be
    // missed by looking at isConnected() at the end.
    bool everConnected = false;
    QObject::connect(player.get(), &MqttService::connected, [&] { everConnected = true; });
    player->connect();
    ASSERT_TRUE(waitForRetry(*player));
    m_timers.advance(std::chrono::seconds(10));
    ASSERT_TRUE(
        test::waitFor([&] { return m_failures.size() == 2 && player->reconnectPending(); }));
    EXPECT_FALSE(everConnected);
    EXPECT_FALSE(player->isConnected());
    if (GetParam().wrongPassword) {
        EXPECT_TRUE(m_failures[0].contains(QStringLiteral("135"))) << m_failures[0].toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttRefusal,
                         ::testing::Values(RefusalCase{"WrongPassword", false, true},
                                           RefusalCase{"UntrustedCertificate", true, false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Measures each delay as the distance from the virtual present to the next due timer, then
// advances by exactly that much to set off the next attempt. No time passes on the fake clock
// while an attempt fails, so the gaps are exact.
TEST_F(MqttServiceTest, ReconnectionDelaysGrowToOneMinuteAndResetAfterSuccess) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    // Starting and stopping a broker yields a port that was usable a moment ago and now has no
    // listener, and the same port can be given to the broker again later.
    const int port = broker.port();
    broker.stop();  // nothing listens: every attempt fails

    auto player = makeService(port);
    player->connect();
    std::vector<std::int64_t> gaps;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The failure count has to match the round as well: in round 0 it waits for 1 failure, in
        // round 7 for 8. Checking reconnectPending() alone could read the timer before the current
        // attempt has ended.
        ASSERT_TRUE(test::waitFor([&] {
            return static_cast<int>(m_failures.size()) == attempt + 1 && player->reconnectPending();
        }));
        const std::int64_t now = m_clock.monotonicMs();
        gaps.push_back(m_timers.nextDueMs() - now);
        m_timers.advance(std::chrono::milliseconds(gaps.back()));
    }
    // The first two delays are 10 s, then each is 1.5 times the one before: 15000, 22500, 33750,
    // 50625. The next would be 75937.5 ms and is held at the ceiling of 60000, where it stays.
    EXPECT_EQ(gaps,
              (std::vector<std::int64_t>{10000, 10000, 15000, 22500, 33750, 50625, 60000, 60000}));

    // A success resets the delay: the next loss retries after 10 s.
    broker.start(port);
    // The eighth advance in the loop has already set off a ninth attempt, so its failure and its
    // newly armed timer are awaited before the clock moves on.
    ASSERT_TRUE(
        test::waitFor([&] { return m_failures.size() == 9 && player->reconnectPending(); }));
    m_timers.advance(std::chrono::milliseconds(m_timers.nextDueMs() - m_clock.monotonicMs()));
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
    broker.stop();
    ASSERT_TRUE(test::waitFor([&] { return player->reconnectPending(); }));
    // Without the reset this would read 60000, the ceiling reached above.
    EXPECT_EQ(m_timers.nextDueMs() - m_clock.monotonicMs(), 10000);
}

// A fleet that loses its broker at the same instant: each session draws its reconnection delay
// with its own jitter (its own process, its own seed). With 20 % the 1,000 attempts spread over
// 8 to 12 s; with 0 % they all come on the same instant.
TEST_F(MqttServiceTest, AFleetThatLosesItsBrokerTogetherComesBackSpreadOverTheWindow) {
    constexpr int kSessions = 1000;
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    const int port = broker.port();
    broker.stop();  // gone for every session at once

    for (const int percent : {20, 0}) {
        SCOPED_TRACE(percent);
        // Taken anew in each pass, because the first pass leaves the shared clock well past zero
        // and the attempt times are counted from here.
        const std::int64_t start = m_clock.monotonicMs();
        // Declared before fleet because each session is given a plain pointer to its jitter.
        // Locals are destroyed in reverse order, so the sessions would go first even if an
        // assertion left the loop body early.
        std::vector<std::unique_ptr<Jitter>> jitters;
        std::vector<std::unique_ptr<MqttService>> fleet;
        for (int i = 0; i < kSessions; ++i) {
            // The seeds run from 1000 to 1999, one per session, so the draws differ between
            // sessions yet are the same on each run.
            jitters.push_back(std::make_unique<Jitter>(percent, 1000 + i));
            MqttService::Settings settings = settingsFor(port);
            settings.clientId = QStringLiteral("dev-%1").arg(i);
            settings.jitter = jitters.back().get();
            fleet.push_back(std::make_unique<MqttService>(settings, m_timers));
            fleet.back()->connect();
        }
        // The clock stands still while the 1,000 attempts fail in real time, so whichever session
        // fails first or last, its delay is counted from the same virtual instant. Advancing
        // before all of them have armed their timers would shift the late ones.
        ASSERT_TRUE(test::waitFor(
            [&] {
                return std::all_of(fleet.begin(), fleet.end(),
                                   [](const auto& session) { return session->reconnectPending(); });
            },
            60'000));

        // When each session's reconnection attempt starts, in virtual time after the loss.
        std::vector<std::int64_t> attemptAt(kSessions, -1);
        // 130 steps of 100 ms cover 13 s, a second more than the longest delay of 12 s. A time is
        // noted at the end of its step: a session due after 8,040 ms is entered as 8,100.
        for (int step = 1; step <= 130; ++step) {
            m_timers.advance(std::chrono::milliseconds(100));
            for (int i = 0; i < kSessions; ++i) {
                // The timer is no longer pending once its attempt has started. This is looked at
                // after each small step, because a failed attempt arms the timer again and would
                // hide the change.
                if (attemptAt[i] < 0 && !fleet[i]->reconnectPending()) {
                    attemptAt[i] = m_clock.monotonicMs() - start;
                }
            }
        }
        std::map<std::int64_t, int> perSecond;
        for (const std::int64_t at : attemptAt) {
            ASSERT_GE(at, 0) << "a session never tried again";
            // Whole-number division puts the attempts into one-second buckets: 8,100 and 8,900
            // both count for second 8, and 12,000 counts for second 12.
            ++perSecond[at / 1000];
        }
        const auto [first, last] = std::minmax_element(attemptAt.begin(), attemptAt.end());
        int peak = 0;
        for (const auto& [second, count] : perSecond) {
            peak = std::max(peak, count);
        }
        // Without jitter both ends must be exactly 10 s and a single bucket holds the whole fleet.
        // This is the contrast that shows the spread in the other pass comes from the jitter.
        if (percent == 0) {
            EXPECT_EQ(*first, 10'000);
            EXPECT_EQ(*last, 10'000);
            EXPECT_EQ(peak, kSessions);
        } else {
            // With 20 % the delays range over 10 s plus or minus 2 s. The margins of 200 ms at
            // both ends ask that the 1,000 draws really reach close to the edges, not just that
            // they stay inside.
            EXPECT_GE(*first, 8'000);
            EXPECT_LE(*first, 8'200);
            EXPECT_GE(*last, 11'800);
            EXPECT_LE(*last, 12'000);
            // A quarter of the fleet a second, give or take chance.
            EXPECT_LE(peak, kSessions * 3 / 10);
        }
        fleet.clear();  // returns at once; attempts still under way end by themselves
        m_timers.advance(std::chrono::seconds(120));
    }
}

#ifdef Q_OS_LINUX
// A process with more than 1024 files open (a fleet of simulated players in one process) gets a
// socket numbered past what select() can watch: the session still connects, receives and sends.
TEST_F(MqttServiceTest, ASocketNumberedPast1023StillConnectsReceivesAndSends) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) {
        GTEST_SKIP() << "the file limit of this machine is below 1200";
    }
    // Kept to put the process's limit back at the end, since later tests share the process.
    const rlimit before = limit;
    // Raises the soft limit to 1200 at least and leaves a higher one alone. That leaves room above
    // descriptor 1100 for the sockets and files of the broker helper and the session.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    // A new descriptor gets the lowest free number. Once one of them is 1100 or more, the numbers
    // below are taken, so the session's socket opened afterwards lies past 1023.
    while (held.empty() || held.back() < 1100) {
        held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
    }

    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    auto player = makeService(broker.port());
    player->connect();
    // The result is kept instead of asserted on the spot: a fatal assertion would leave the test
    // before the descriptors are closed and the limit is restored. It is checked after the
    // clean-up.
    const bool connected = test::waitFor([&] { return player->isConnected(); });
    if (connected) {
        player->subscribe(QStringLiteral("device/dev-1"));
        EXPECT_TRUE(test::waitFor([&] {
            broker.publish(QStringLiteral("device/dev-1"), QStringLiteral("data: cancelSchedule"));
            return test::waitFor([&] { return !m_received.empty(); }, 500);
        }));
        EXPECT_TRUE(player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{}")));
    }
    player.reset();
    for (const int fd : held) {
        ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(connected) << (m_failures.isEmpty() ? "" : m_failures.last().toStdString());
    EXPECT_TRUE(m_failures.isEmpty()) << m_failures.join(QStringLiteral("; ")).toStdString();
}
#endif

// Turns on the debug lines of the MQTT category, which carry the protocol events, and looks for
// the password in what was logged between creating the session and destroying it.
TEST_F(MqttServiceTest, ProtocolLogNeverShowsThePassword) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    QLoggingCategory::setFilterRules(QStringLiteral("talvo.mqtt.debug=true"));
    QString all;
    {
        test::LogCapture log;
        auto player = makeService(broker.port());
        player->connect();
        ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
        // Ending the session while the capture is still active brings the lines written during
        // teardown under the check too.
        player.reset();
        all = log.lines().join(QLatin1Char('\n'));
    }
    QLoggingCategory::setFilterRules(QString());
    // Shows that protocol lines were captured at all; with an empty log the password check below
    // would pass without proving anything.
    EXPECT_TRUE(all.contains(QStringLiteral("CONNECT"))) << "protocol events are logged";
    EXPECT_FALSE(all.contains(kPassword));
}

TEST(MqttPayload, UnitsBelow256AreOneByteOthersTwoLowFirst) {
    struct Case {
        QString text;
        QByteArray bytes;
    };
    // U+00E9 is below 256 and gives the single byte e9. U+20AC gives ac, then 20. In the last case
    // the width is chosen per unit: "a" takes one byte, U+0100 takes 00 and 01. The lengths are
    // passed explicitly because a zero byte would otherwise end the literal early.
    const std::vector<Case> cases{
        {QStringLiteral("{\"ok\":1}"), QByteArray("{\"ok\":1}")},
        {QString(QChar(0x00e9)), QByteArray("\xe9", 1)},
        {QString(QChar(0x20ac)), QByteArray("\xac\x20", 2)},
        {QStringLiteral("a") + QChar(0x0100), QByteArray("a\x00\x01", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MqttService::payloadOf(c.text), c.bytes) << c.text.toStdString();
    }
}

TEST_F(MqttServiceTest, PublishWhileNeverConnectedFails) {
    // connect() is not called, so the port number is never put to use.
    auto player = makeService(1);
    EXPECT_FALSE(player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{}")));
}

// Joins the session to the command handler and checks the operations that come out of it. The
// messages are published back to back without waiting in between, so the order of the recorded
// calls reflects the order of delivery.
TEST_F(MqttServiceTest, CommandsPublishedByARealClientReachTheHandlerInOrder) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    test::RecordingOperations operations;
    RemoteCommandHandler handler(operations, m_timers);
    auto player = makeService(broker.port());
    // This is a second receiver next to the one makeService installed: each message goes to the
    // handler and is also recorded in m_received, which the probe loop below relies on.
    QObject::connect(
        player.get(), &MqttService::messageReceived,
        [&](const QString&, const QByteArray& payload) { handler.handlePayload(payload); });
    const QString topic = RemoteCommandHandler::topicFor(QStringLiteral("dev-1"));
    player->subscribe(topic);
    player->connect();
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
    // Wait until the subscription is in place (a probe that runs no command).
    ASSERT_TRUE(test::waitFor([&] {
        broker.publish(topic, QStringLiteral("{\"probe\":1}"));
        return test::waitFor([&] { return !m_received.empty(); }, 500);
    }));

    const QStringList messages{
        QStringLiteral(R"(data: {"type":"cancelSchedule","schedule_id":"s1"})"),
        QStringLiteral(R"({"type":"deleteContent","content_id":"c1","note":"updateContent"})"),
        QStringLiteral(R"({"type":"deviceDelete"})"),
    };
    for (const QString& message : messages) {
        ASSERT_TRUE(broker.publish(topic, message));
    }
    // The three messages lead to 2, 2 and 1 recorded calls, hence 5. The second is expected to run
    // as updateContent with its whole text, although its type is deleteContent and the other word
    // stands in its note.
    ASSERT_TRUE(test::waitFor([&] { return operations.calls.size() >= 5; }));
    EXPECT_EQ(
        operations.calls,
        (QStringList{
            "cancelSchedule s1", "log Schedule Cancelled",
            R"(updateContent {"type":"deleteContent","content_id":"c1","note":"updateContent"})",
            "log Content Updated", "wipe"}));
}

// ---- TLS: a set-up that fails means no connection, never a plain one.

struct TlsSetUpCase {
    const char* name;
    bool caFileAppearsLater;  // else neither a CA file nor the system's folder is configured
};

class MqttTlsSetUp : public MqttServiceTest, public ::testing::WithParamInterface<TlsSetUpCase> {};

// The session is given CA settings that cannot work and a listener without TLS. The attempt must
// fail before a connection is even opened; in the case with a late file the same session must then
// recover without being rebuilt.
TEST_P(MqttTlsSetUp, FailsWithoutConnectingInClearAndRetries) {
    // A plain listener where the broker would be: it records whatever a client sends.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QByteArray sent;
    QObject::connect(&plain, &QTcpServer::newConnection, [&] {
        // One newConnection signal may stand for several waiting connections, so the queue is
        // emptied each time. The inner lambda copies the socket pointer, as the loop variable is
        // gone when data arrives.
        while (QTcpSocket* socket = plain.nextPendingConnection()) {
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead,
                             [&sent, socket] { sent += socket->readAll(); });
        }
    });
    QTemporaryDir dir;
    const QString caFile = dir.filePath(QStringLiteral("ca.pem"));  // not there (yet)
    MqttService::Settings settings = settingsFor(plain.serverPort());
    if (GetParam().caFileAppearsLater) {
        settings.caFile = caFile;
    } else {
        settings.caFile.clear();
        settings.systemCaPath.clear();
    }
    auto player = makeService(settings);
    player->connect();
    // Ends on either outcome, so that data sent in clear is examined as soon as it arrives. The
    // result is not asserted here; the checks below tell the outcomes apart.
    test::waitFor([&] { return player->reconnectPending() || !sent.isEmpty(); });
    EXPECT_FALSE(sent.contains(kPassword.toUtf8())) << "the password went out in clear";
    ASSERT_TRUE(waitForRetry(*player));
    ASSERT_EQ(m_failures.size(), 1);
    EXPECT_TRUE(m_failures[0].contains(QStringLiteral("TLS set-up failed")))
        << m_failures[0].toStdString();
    test::waitFor([] { return false; }, 500);  // time for a connection to show up
    // Stricter than the password check: no TCP connection at all may have reached the listener,
    // even one that sent nothing.
    EXPECT_EQ(connections, 0);
    EXPECT_FALSE(player->isConnected());
    if (!GetParam().caFileAppearsLater) {
        return;
    }

    // Once the file can be read, the next attempt connects over TLS.
    const quint16 port = plain.serverPort();
    plain.close();
    ASSERT_TRUE(QFile::copy(TestCa::shared().caFile(), caFile));
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start(port);
    // The first retry is due 10 s after the failure. By now the CA file exists and the broker
    // listens, so this attempt finds both in place.
    m_timers.advance(std::chrono::seconds(10));
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttTlsSetUp,
                         ::testing::Values(TlsSetUpCase{"CaFileUnreadable", true},
                                           TlsSetUpCase{"NoTrustedCertificates", false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// ---- Teardown never waits on the network.

#ifdef Q_OS_LINUX
struct TeardownCase {
    const char* name;
    bool takesTheConnection;  // else its queue of connections is full and requests are ignored
};

class MqttTeardown : public MqttServiceTest, public ::testing::WithParamInterface<TeardownCase> {};

// A loopback peer that drops the player's packets: a listening socket whose queue of waiting
// connections is full, so that the kernel ignores further connection requests (a connect then
// waits for its retries, about two minutes), or one that takes the connection and never answers
// the TLS hello.
class SilentPeer {
  public:
    // The port is left at zero for bind, so the kernel picks a free one; getsockname writes it
    // back into address, which the filling connections below then use. The backlog is 8 where a
    // connection should be taken and 0 where the queue has to fill up quickly.
    explicit SilentPeer(bool takesTheConnection) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(m_listener, takesTheConnection ? 8 : 0) != 0) {
            throw std::runtime_error("no listening socket");
        }
        m_port = ntohs(address.sin_port);
        // Fill the queue: connect until a connection stays unanswered.
        while (!takesTheConnection && m_fillers.size() < 16) {
            // Non-blocking, so that an ignored request does not hold up the constructor. poll
            // reports the socket once its connect has ended; a result of 0 after 500 ms means no
            // answer came, which is the sign of a full queue. Sixteen sockets are the upper bound.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_fillers.push_back(filler);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd wait{filler, POLLOUT, 0};
            if (::poll(&wait, 1, 500) == 0) {
                break;
            }
        }
    }
    ~SilentPeer() {
        for (const int fd : m_fillers) {
            ::close(fd);
        }
        ::close(m_listener);
    }
    // The object owns its descriptors, and a copy would close the same numbers a second time.
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return m_port; }
    // Whether a connection waits in the queue.
    bool hasConnection() const {
        // A listening socket turns readable when a connection can be accepted. The timeout of 0
        // makes this a plain look that can be repeated while polling, and nothing is accepted, so
        // the connection stays in the queue.
        pollfd wait{m_listener, POLLIN, 0};
        return ::poll(&wait, 1, 0) == 1;
    }

  private:
    int m_listener = -1;
    int m_port = 0;
    // Connections that occupy the queue; they are held open as long as the peer exists.
    std::vector<int> m_fillers;
};

TEST_P(MqttTeardown, DestroyingTheSessionReturnsBeforeTheConnectAttemptWould) {
    SilentPeer peer(GetParam().takesTheConnection);
    MqttService::Settings settings = settingsFor(peer.port());
    // The peer listens on the IPv4 loopback address alone, whereas the name localhost could lead
    // to the IPv6 one first.
    settings.host = QStringLiteral("127.0.0.1");
    settings.answerTimeout = std::chrono::minutes(10);  // only the teardown ends the attempt
    auto player = makeService(settings);
    player->connect();
    if (GetParam().takesTheConnection) {
        // Awaited in this case alone: when requests are ignored, the session's own connection
        // never shows up in the queue.
        ASSERT_TRUE(test::waitFor([&] { return peer.hasConnection(); }));
    }
    test::waitFor([] { return false; }, 1000);  // the attempt is well under way
    // No failure yet means the attempt is still pending, so the teardown below really interrupts
    // one.
    ASSERT_TRUE(m_failures.isEmpty()) << m_failures.join('|').toStdString();

    // The kernel gives up a connect whose requests are ignored after a minute or more, and the
    // peer that took the connection never answers: the attempt would outlast this bound by far.
    QElapsedTimer teardown;
    teardown.start();
    player.reset();
    // Real time in milliseconds. The 20 s allowed are far below the answer timeout of 10 minutes
    // set above, so a teardown that waited for the attempt to run out would fail here.
    EXPECT_LT(teardown.elapsed(), 20000);
    // Nothing of the session runs after it has gone.
    test::waitFor([] { return false; }, 500);
    // Would catch a connectionFailed that was emitted during the teardown or delivered after it.
    EXPECT_TRUE(m_failures.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttTeardown,
                         ::testing::Values(TeardownCase{"ConnectionRequestsIgnored", false},
                                           TeardownCase{"TlsHelloNeverAnswered", true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });
#endif

// ---- Bounds on received messages.

class MqttBoundsTest : public MqttServiceTest {
  protected:
    // Starts the broker and a player subscribed to kTopic with `settings`, and waits until a
    // probe message has come through (the subscription is in place).
    void startPlayer(const std::function<void(MqttService::Settings&)>& adjust) {
        m_broker = std::make_unique<MosquittoBroker>(TestCa::shared().localhost().certFile,
                                                     TestCa::shared().localhost().keyFile, kUser,
                                                     kPassword);
        m_broker->start();
        MqttService::Settings settings = settingsFor(m_broker->port());
        // Runs on the complete defaults and before the session is built, so a test can override
        // any single bound.
        adjust(settings);
        m_player = makeService(settings);
        m_player->subscribe(kTopic);
        m_player->connect();
        ASSERT_TRUE(test::waitFor([&] { return m_player->isConnected(); }));
        ASSERT_TRUE(test::waitFor([&] {
            m_broker->publish(kTopic, QStringLiteral("probe"));
            return test::waitFor([&] { return !m_received.empty(); }, 500);
        }));
        // Drops the probes, so that the tests count and index their own messages from zero.
        m_received.clear();
    }

    QStringList receivedTexts() const {
        QStringList texts;
        for (const auto& message : m_received) {
            // Cut to 40 bytes because this text also goes into failure messages, where a payload
            // of 64 KB would bury the rest.
            texts << QString::fromUtf8(message.payload.left(40));
        }
        return texts;
    }

    const QString kTopic = QStringLiteral("device/dev-1");
    std::unique_ptr<MosquittoBroker> m_broker;
    // Declared after the broker, so the session is destroyed first. Both go before the base
    // fixture's timers and lists, which the session refers to.
    std::unique_ptr<MqttService> m_player;
};

TEST_F(MqttBoundsTest, MessagesOverTheLimitAreDroppedWithOneLogLineAndSecretsAreNotLogged) {
    constexpr qint64 kLimit = 64 * 1024;
    startPlayer([](MqttService::Settings& settings) { settings.maxMessageBytes = kLimit; });
    test::LogCapture log;
    // Just over the limit: the broker sends it (it fits the packet size the player asked for),
    // the player drops it. Far over the limit: the broker does not even send it.
    ASSERT_TRUE(m_broker->publishBytes(kTopic, QByteArray(kLimit + 100, 'a')));
    ASSERT_TRUE(m_broker->publishBytes(kTopic, QByteArray(2 * 1024 * 1024, 'b')));
    // Carries a signature in the query of its URL and a run of 300 letters in its note, to check
    // two things about the log line: the query is masked and long content is shortened.
    const QString signedCommand =
        QStringLiteral(
            R"({"type":"updateContent","content_id":"c1","signed_url":)"
            R"("https://cdn.example/v.mp4?X-Amz-Signature=topsecret-sig&X-Amz-Expires=60",)"
            R"("note":"%1"})")
            .arg(QString(300, u'n'));
    ASSERT_TRUE(m_broker->publish(kTopic, signedCommand));
    ASSERT_TRUE(test::waitFor([&] { return !m_received.empty(); }));
    test::waitFor([] { return false; }, 500);  // time for anything else to arrive
    ASSERT_EQ(m_received.size(), 1u) << receivedTexts().join('|').toStdString();
    // Masking and shortening concern the log alone; the receiver still gets the command whole.
    EXPECT_EQ(m_received[0].payload, signedCommand.toUtf8());

    const QStringList dropped = log.linesWith(QStringLiteral("over the limit"));
    ASSERT_EQ(dropped.size(), 1) << log.lines().join('\n').toStdString();
    // The line names the size of the message that reached the player: 65536 + 100 = 65636 bytes.
    EXPECT_TRUE(dropped[0].contains(QString::number(kLimit + 100))) << dropped[0].toStdString();
    const QStringList received = log.linesWith(QStringLiteral("MQTT Message Received on "));
    ASSERT_EQ(received.size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(received[0].contains(QStringLiteral("https://cdn.example/v.mp4?...")))
        << received[0].toStdString();
    EXPECT_FALSE(log.lines().join('\n').contains(QStringLiteral("topsecret-sig")));
    // A run of 121 letters must not occur, so at most 120 of the 300 may be logged in a row.
    EXPECT_FALSE(received[0].contains(QString(121, u'n')));
}

TEST_F(MqttBoundsTest, MessagesNotYetHandedOnAreBounded) {
    startPlayer([](MqttService::Settings& settings) { settings.maxQueuedMessages = 3; });
    test::LogCapture log;
    // Published while this thread does not run its event loop, so nothing is handed on meanwhile.
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(m_broker->publish(kTopic, QStringLiteral("m%1").arg(i)));
    }
    // A plain sleep lets the messages arrive without running the event loop. Waiting with waitFor
    // would hand some on and free places in the queue.
    QThread::msleep(500);
    ASSERT_TRUE(test::waitFor([&] { return m_received.size() >= 3; }));
    test::waitFor([] { return false; }, 500);
    // With room for 3, the earliest messages are kept and later ones are turned away: m1 to m3
    // arrive, m4 to m8 are lost. The five losses share a single log line.
    EXPECT_EQ(receivedTexts(), (QStringList{"m1", "m2", "m3"}));
    EXPECT_EQ(log.linesWith(QStringLiteral("dropping messages")).size(), 1)
        << log.lines().join('\n').toStdString();

    // With room again, messages come through and the loss is counted once.
    ASSERT_TRUE(m_broker->publish(kTopic, QStringLiteral("m9")));
    ASSERT_TRUE(test::waitFor([&] { return m_received.size() == 4; }));
    EXPECT_EQ(receivedTexts().last(), QStringLiteral("m9"));
    const QStringList counted = log.linesWith(QStringLiteral("messages were dropped"));
    ASSERT_EQ(counted.size(), 1) << log.lines().join('\n').toStdString();
    // Eight sent less three kept makes 5. The spaces around the digit keep a number such as 15 or
    // 50 from matching.
    EXPECT_TRUE(counted[0].contains(QStringLiteral(" 5 "))) << counted[0].toStdString();
}

}  // namespace
}  // namespace talvo
