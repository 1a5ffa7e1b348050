#pragma once

#include <QByteArray>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <thread>

#include "core/remote/message_publisher.h"
#include "core/runtime/jitter.h"
#include "core/runtime/timer_factory.h"

namespace talvo {

// The player's MQTT 5 session with the backend's broker over TLS (libmosquitto).
//
// - Each connection attempt runs the client on a thread of its own; the client's events (connected,
//   refused, lost, message) reach the thread that made the session as queued events, so every
//   handler and every signal runs there.
// - TLS is set up anew for every attempt; an attempt whose TLS set-up fails (an unreadable CA file)
//   does not connect at all and is retried like any other failure. There is no plain connection.
// - The library never reconnects by itself: a failed attempt or a lost connection arms one
//   reconnection timer (TimerFactory). After the first failure the attempts come 10, 10, 15, 22.5,
//   33.75 and 50.625 s apart, then every 60 s; a successful connection resets the delay to 10 s.
//   Each delay is that mean spread by the jitter, so a fleet that lost its broker together does
//   not come back in step.
//   An attempt that has reached the broker but has no answer within `answerTimeout` fails.
// - Every topic given to subscribe() is subscribed once on each new connection.
// - Received messages are bounded: the broker is asked for no packet over the message limit (plus
//   room for the topic), a larger message that comes all the same is dropped with one log line,
//   and so is a message that finds the queue of messages not yet handed on full.
// - Received messages are handed on in arrival order, one per event-loop turn, so that timers
//   due in between run between them however many messages arrive at once. Each is logged with
//   address queries and over-long values cut (signed addresses carry their signature there).
// - Publications go out with QoS 1, retain off, and are never queued while disconnected.
// - The client's protocol log goes to lcMqtt with the credentials removed.
// - The destructor never waits on the network: an attempt still inside the library's connect (name
//   lookup, TCP connect) is left to end by itself; it holds its own share of the client.
class MqttService final : public QObject, public MessagePublisher {
    Q_OBJECT

  public:
    struct Settings {
        QString host;  // host name, no scheme or port
        int port = 8883;
        QString clientId;  // the device id; empty lets the broker's client pick one
        QString userName;
        QString password;
        // Extra trusted roots (PEM file) besides the system's; empty for the system's only.
        QString caFile;
        QString systemCaPath = QStringLiteral("/etc/ssl/certs");
        int keepAliveSeconds = 60;
        // From the TCP connection to the broker's answer to the login.
        std::chrono::milliseconds answerTimeout{std::chrono::seconds(30)};
        // The largest message payload taken in.
        qint64 maxMessageBytes = 1024 * 1024;
        // Messages received and not yet handed on: at most this many, of at most this many bytes.
        qint64 maxQueuedMessages = 1000;
        qint64 maxQueuedBytes = 16 * 1024 * 1024;
        // Spreads each reconnection delay. Absent: the process's own.
        Jitter* jitter = nullptr;
    };

    static constexpr std::chrono::milliseconds kInitialDelay{10000};
    static constexpr std::chrono::milliseconds kMaximumDelay{60000};
    // What the broker may add to a message's payload in its packet (topic, properties).
    static constexpr qint64 kPacketOverheadBytes = 16 * 1024;

    MqttService(Settings settings, TimerFactory& timers, QObject* parent = nullptr);
    ~MqttService() override;  // ends the connection; never waits on the network
    MqttService(const MqttService&) = delete;
    MqttService& operator=(const MqttService&) = delete;

    // Starts a connection attempt unless connected or already trying; a failure arms the
    // reconnection timer. Never fails.
    void connect();
    // Remembers the topic and subscribes on the current connection (or on the next one).
    void subscribe(const QString& topic);
    // True when handed to the client; false (logged) when not connected or the client refused.
    bool publish(const QString& topic, const QString& message) override;

    bool isConnected() const { return m_connected; }
    QStringList subscribedTopics() const { return m_topics; }
    // The mean of the next reconnection delay.
    std::chrono::milliseconds reconnectDelay() const { return m_delay; }
    bool reconnectPending() const { return m_reconnectTimer && m_reconnectTimer->isActive(); }

    // The bytes of a published text: each UTF-16 unit below 256 is one byte, a larger unit two
    // bytes, low byte first.
    static QByteArray payloadOf(const QString& message);

  signals:
    void messageReceived(const QString& topic, const QByteArray& payload);
    void connected();
    void disconnected();
    // A connection attempt that did not connect (TLS set-up, refused, unreachable, TLS failure).
    void connectionFailed(const QString& error);

  private:
    struct Link;
    void startAttempt();
    void joinAttempt();
    QString setUpTls();
    void onConnected();
    void onAttemptEnded(bool wasConnected, const QString& error);
    void startReconnection();
    void reconnectTimerFired();
    void reSubscribeToTopics();
    bool subscribeNow(const QString& topic, QString* error);
    void receive(const QString& topic, const QByteArray& payload);
    void scheduleDelivery();
    void deliverOne();

    friend struct MqttCallbacks;

    Settings m_settings;
    TimerFactory& m_timers;
    QString m_tlsOptionsError;  // peer verification could not be switched on
    // Shared with the attempt's thread, which may outlive the session.
    std::shared_ptr<Link> m_link;
    std::thread m_thread;
    bool m_attemptRunning = false;
    bool m_attemptFromTimer = false;
    bool m_connected = false;
    QStringList m_topics;
    QSet<QString> m_topicsOnConnection;
    std::chrono::milliseconds m_delay = kInitialDelay;
    TimerPtr m_reconnectTimer;
    struct Received {
        QString topic;
        QByteArray payload;
    };
    QQueue<Received> m_inbox;  // received, not yet handed on
    bool m_deliveryScheduled = false;
};

}  // namespace talvo
