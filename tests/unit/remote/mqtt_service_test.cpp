#include "core/remote/mqtt_service.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <algorithm>
#include <memory>
#include <vector>

#include "core/remote/remote_command_handler.h"
#include "recording_operations.h"
#include "support/fake_clock.h"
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

struct Received {
    QString topic;
    QByteArray payload;
};

class MqttServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { test::qtApp(); }

    std::unique_ptr<MqttService> makeService(int port, QString password = kPassword,
                                             QString clientId = QStringLiteral("dev-1")) {
        MqttService::Settings settings;
        settings.host = QStringLiteral("localhost");
        settings.port = port;
        settings.clientId = clientId;
        settings.userName = kUser;
        settings.password = password;
        settings.caFile = TestCa::shared().caFile();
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

    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    std::vector<Received> m_received;
    QStringList m_failures;
};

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
    auto listener = makeService(broker.port(), kPassword, QStringLiteral("backend"));
    QObject::connect(listener.get(), &MqttService::messageReceived,
                     [&](const QString& topic, const QByteArray& payload) {
                         backend.push_back({topic, payload});
                     });
    listener->subscribe(QStringLiteral("scheduleCompleted"));
    listener->connect();
    ASSERT_TRUE(test::waitFor([&] { return listener->isConnected(); }));
    ASSERT_TRUE(test::waitFor([&] {
        return player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{\"a\":1}")) &&
               !backend.empty();
    }));
    EXPECT_EQ(backend[0].payload, QByteArray("{\"a\":1}"));
    const auto commands = std::count_if(m_received.begin(), m_received.end(), [](const auto& m) {
        return m.topic == QStringLiteral("device/dev-1");
    });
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
    ASSERT_TRUE(
        test::waitFor([&] { return !player->isConnected() && player->reconnectPending(); }));
    EXPECT_FALSE(player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{}")));
    broker.start(broker.port());
    const std::int64_t before = m_clock.monotonicMs();
    m_timers.advance(std::chrono::seconds(10));
    EXPECT_EQ(m_clock.monotonicMs() - before, 10000);
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));

    // The subscription is in place once the broker has handled it: send distinct commands until
    // one lands, then check that none of them arrived twice.
    int sent = 0;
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
    EXPECT_EQ(payloads.size(), static_cast<qsizetype>(m_received.size())) << "delivered twice";
}

struct RefusalCase {
    const char* name;
    bool untrustedCertificate;
    bool wrongPassword;
};

class MqttRefusal : public MqttServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MqttRefusal, IsRefusedAndRetriedNeverAccepted) {
    const auto pair = GetParam().untrustedCertificate ? TestCa::shared().untrustedLocalhost()
                                                      : TestCa::shared().localhost();
    MosquittoBroker broker(pair.certFile, pair.keyFile, kUser, kPassword);
    broker.start();
    auto player =
        makeService(broker.port(), GetParam().wrongPassword ? QStringLiteral("wrong") : kPassword);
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

TEST_F(MqttServiceTest, ReconnectionDelaysGrowToOneMinuteAndResetAfterSuccess) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    const int port = broker.port();
    broker.stop();  // nothing listens: every attempt fails

    auto player = makeService(port);
    player->connect();
    std::vector<std::int64_t> gaps;
    for (int attempt = 0; attempt < 8; ++attempt) {
        ASSERT_TRUE(test::waitFor([&] {
            return static_cast<int>(m_failures.size()) == attempt + 1 && player->reconnectPending();
        }));
        const std::int64_t now = m_clock.monotonicMs();
        gaps.push_back(m_timers.nextDueMs() - now);
        m_timers.advance(std::chrono::milliseconds(gaps.back()));
    }
    EXPECT_EQ(gaps,
              (std::vector<std::int64_t>{10000, 10000, 15000, 22500, 33750, 50625, 60000, 60000}));

    // A success resets the delay: the next loss retries after 10 s.
    broker.start(port);
    ASSERT_TRUE(
        test::waitFor([&] { return m_failures.size() == 9 && player->reconnectPending(); }));
    m_timers.advance(std::chrono::milliseconds(m_timers.nextDueMs() - m_clock.monotonicMs()));
    ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
    broker.stop();
    ASSERT_TRUE(test::waitFor([&] { return player->reconnectPending(); }));
    EXPECT_EQ(m_timers.nextDueMs() - m_clock.monotonicMs(), 10000);
}

QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        QMutexLocker lock(&g_logMutex);
        g_logLines << text;
    }
    Q_UNUSED(type);
    Q_UNUSED(context);
}

TEST_F(MqttServiceTest, ProtocolLogNeverShowsThePassword) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    QLoggingCategory::setFilterRules(QStringLiteral("talvo.mqtt.debug=true"));
    g_previousHandler = qInstallMessageHandler(captureMessage);
    {
        auto player = makeService(broker.port());
        player->connect();
        ASSERT_TRUE(test::waitFor([&] { return player->isConnected(); }));
    }
    qInstallMessageHandler(g_previousHandler);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker lock(&g_logMutex);
    const QString all = g_logLines.join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QStringLiteral("CONNECT"))) << "protocol events are logged";
    EXPECT_FALSE(all.contains(kPassword));
}

TEST(MqttPayload, UnitsBelow256AreOneByteOthersTwoLowFirst) {
    struct Case {
        QString text;
        QByteArray bytes;
    };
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
    auto player = makeService(1);
    EXPECT_FALSE(player->publish(QStringLiteral("scheduleCompleted"), QStringLiteral("{}")));
}

TEST_F(MqttServiceTest, CommandsPublishedByARealClientReachTheHandlerInOrder) {
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    test::RecordingOperations operations;
    RemoteCommandHandler handler(operations, m_timers);
    auto player = makeService(broker.port());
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
    ASSERT_TRUE(test::waitFor([&] { return operations.calls.size() >= 5; }));
    EXPECT_EQ(
        operations.calls,
        (QStringList{
            "cancelSchedule s1", "log Schedule Cancelled",
            R"(updateContent {"type":"deleteContent","content_id":"c1","note":"updateContent"})",
            "log Content Updated", "wipe"}));
}

}  // namespace
}  // namespace talvo
