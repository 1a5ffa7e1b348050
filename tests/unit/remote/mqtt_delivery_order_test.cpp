// Messages that reach the session together are handed on one per event-loop turn, in order and
// once each: a timer due meanwhile runs between any two of them, instead of waiting for the whole
// burst.

#include <gtest/gtest.h>

#include <QStringList>
#include <QThread>
#include <QTimer>

#include "core/remote/mqtt_service.h"
#include "support/fake_clock.h"
#include "support/mosquitto_broker.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo {
namespace {

using test::MosquittoBroker;
using test::TestCa;

const QString kUser = QStringLiteral("talvo");
const QString kPassword = QStringLiteral("order-Pa55");
const QString kTopic = QStringLiteral("device/dev-order");

TEST(MqttDeliveryOrder, TimersRunBetweenMessagesThatArriveTogether) {
    test::qtApp();
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, kUser, kPassword);
    broker.start();
    test::FakeClock clock;
    test::FakeTimers reconnectTimers{clock};
    MqttService::Settings settings;
    settings.host = QStringLiteral("localhost");
    settings.port = broker.port();
    settings.clientId = QStringLiteral("dev-order");
    settings.userName = kUser;
    settings.password = kPassword;
    settings.caFile = TestCa::shared().caFile();
    MqttService player(settings, reconnectTimers);

    bool probed = false;
    QStringList seen;
    QObject::connect(&player, &MqttService::messageReceived,
                     [&](const QString&, const QByteArray& payload) {
                         if (payload == "probe") {
                             probed = true;
                         } else {
                             seen << QString::fromUtf8(payload);
                         }
                     });
    player.subscribe(kTopic);
    player.connect();
    ASSERT_TRUE(test::waitFor([&] { return player.isConnected(); }));
    ASSERT_TRUE(test::waitFor([&] {
        broker.publish(kTopic, QStringLiteral("probe"));
        return test::waitFor([&] { return probed; }, 500);
    }));

    // A real timer that is due on every turn of the event loop; runs in a row count once.
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!seen.isEmpty() && seen.last() != QLatin1String("tick")) {
            seen << QStringLiteral("tick");
        }
    });
    tick.start();
    // Published while the event loop does not run, so that all of them wait for it together.
    const QStringList messages{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3"),
                               QStringLiteral("m4")};
    for (const QString& message : messages) {
        ASSERT_TRUE(broker.publish(kTopic, message));
    }
    QThread::msleep(500);

    ASSERT_TRUE(test::waitFor([&] { return seen.size() >= 8; }));
    test::waitFor([] { return false; }, 200);  // nothing more arrives
    tick.stop();
    EXPECT_EQ(seen, (QStringList{"m1", "tick", "m2", "tick", "m3", "tick", "m4", "tick"}));
}

}  // namespace
}  // namespace talvo
