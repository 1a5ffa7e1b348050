/*
 * Keeps an MQTT 5 session over TLS and reconnects after each ended attempt. startAttempt(), called
 * by connect() or by the reconnect timer, starts a thread that connects and then turns the network
 * loop; the client's callbacks on that thread post calls to the session's own thread, where the
 * signals are emitted. Both sides share a Link, whose lock and owner pointer let the session go
 * while the thread still runs. Incoming messages pass through the event queue and then m_inbox,
 * and are delivered one per event-loop turn, with counters in Link limiting how many wait.
 */
#include "core/remote/mqtt_service.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/remote/mosquitto_poll_loop.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/log_scrub.h"
#include "core/runtime/logging.h"

namespace talvo {

namespace {

// The library's global set-up must come before the first client and is not thread-safe; the once
// flag lets several sessions share it.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString errorText(int rc) {
    // This code means that the detail is in errno, which belongs to the calling thread and which
    // later calls may overwrite, so ask right after the failure and on the same thread.
    if (rc == MOSQ_ERR_ERRNO) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    return QString::fromUtf8(mosquitto_strerror(rc));
}

}  // namespace

// What the session shares with the thread of a connection attempt. The thread holds its own
// reference, so a thread left inside a blocking connect when the session goes still finds the
// client, and the last one to let go destroys it.
struct MqttService::Link {
    // Tells the destructor whether the thread may be inside a blocking connect (connecting) or
    // will notice `stop` within a loop turn (looping).
    enum class Phase { idle, connecting, looping };

    mosquitto* client = nullptr;
    QString password;  // removed from the client's protocol log
    qint64 maxMessageBytes = 0;
    qint64 maxQueuedMessages = 0;
    qint64 maxQueuedBytes = 0;

    std::mutex mutex;  // guards owner and phase
    MqttService* owner = nullptr;
    Phase phase = Phase::idle;

    std::atomic<bool> stop{false};
    // Set by the callbacks for a refusal or a lost connection; the attempt's loop ends when it
    // sees it.
    std::atomic<bool> attemptEnding{false};
    // The thread's own view of the connection. It runs ahead of m_connected, which changes only
    // when the posted onConnected() runs.
    std::atomic<bool> threadConnected{false};
    QString refusal;  // client thread only
    // Messages posted to the session and not yet handed on.
    std::atomic<qint64> queuedMessages{0};
    std::atomic<qint64> queuedBytes{0};
    std::atomic<qint64> droppedWhileFull{0};

    // Wakes the attempt's network loop when the session queues a packet or ends.
    int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The eventfd keeps a count, so a wake sent just before the loop starts to wait is not lost.
    // Without the descriptor the loop still turns after its timeout.
    void wake() const {
        if (wakeFd >= 0) {
            eventfd_write(wakeFd, 1);
        }
    }

    ~Link() {
        if (client != nullptr) {
            mosquitto_destroy(client);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    // Runs `action` on the session's thread, unless the session is gone by then.
    template <class F>
    void post(const char* where, F action) {
        // The lock is held until the call is queued. The destructor clears the owner under the
        // same lock, so the session cannot go between the check and the posting; Qt discards calls
        // still queued for a destroyed object.
        std::lock_guard lock(mutex);
        if (owner == nullptr) {
            return;
        }
        MqttService* service = owner;
        QMetaObject::invokeMethod(
            service,
            [service, where, action = std::move(action)] {
                ErrorGuard::run(where, [&] { action(*service); });
            },
            Qt::QueuedConnection);
    }

    QString scrub(QString text) const {
        // Replacing an empty string would insert the stars between all the characters.
        if (!password.isEmpty()) {
            text.replace(password, QStringLiteral("***"));
        }
        return logging::redact(text);
    }
};

// The client's callbacks run on the attempt's thread; they only hand copies to the session's
// thread (or log).
struct MqttCallbacks {
    static void onConnect(mosquitto*, void* data, int rc, int, const mosquitto_property*) {
        auto* link = static_cast<MqttService::Link*>(data);
        // A refusal is not posted from here: the loop ends, and the thread reports the stored text
        // through onAttemptEnded() with wasConnected false.
        if (rc != 0) {
            link->refusal = QStringLiteral("refused by the broker: %1 (reason %2)")
                                .arg(QString::fromUtf8(mosquitto_reason_string(rc)))
                                .arg(rc);
            link->attemptEnding = true;
            return;
        }
        // From here on the deadline for the broker's answer no longer applies.
        link->threadConnected = true;
        link->post("mqtt connected", [](MqttService& service) { service.onConnected(); });
    }

    static void onDisconnect(mosquitto*, void* data, int, const mosquitto_property*) {
        // Only ends the loop; the thread then makes the one report of the ending.
        static_cast<MqttService::Link*>(data)->attemptEnding = true;
    }

    static void onMessage(mosquitto*, void* data, const mosquitto_message* message,
                          const mosquitto_property*) {
        auto* link = static_cast<MqttService::Link*>(data);
        const qint64 size = message->payloadlen;
        const QString topic = QString::fromUtf8(message->topic);
        // Nothing of an oversized message is copied, nor of one that finds the queue full.
        if (size > link->maxMessageBytes) {
            qCWarning(lcMqtt).noquote()
                << QStringLiteral(
                       "MQTT message on %1 of %2 bytes is over the limit of %3 bytes; "
                       "dropped")
                       .arg(topic)
                       .arg(size)
                       .arg(link->maxMessageBytes);
            return;
        }
        // With a limit of 3 and 3 messages waiting, 3 + 1 is over it and the new one is dropped.
        // Only the attempt's thread adds to these counters and the session's thread only
        // subtracts, so the totals cannot grow between this check and the additions below.
        if (link->queuedMessages + 1 > link->maxQueuedMessages ||
            link->queuedBytes + size > link->maxQueuedBytes) {
            // Only the first drop of a series is logged; the rest are counted and reported once
            // there is room.
            if (link->droppedWhileFull++ == 0) {
                qCWarning(lcMqtt).noquote()
                    << QStringLiteral(
                           "MQTT messages not yet handled reach the limit (%1 messages, "
                           "%2 bytes); dropping messages on %3 until there is room")
                           .arg(link->queuedMessages.load())
                           .arg(link->queuedBytes.load())
                           .arg(topic);
            }
            return;
        }
        if (const qint64 dropped = link->droppedWhileFull.exchange(0); dropped > 0) {
            qCWarning(lcMqtt) << "MQTT queue has room again;" << dropped << "messages were dropped";
        }
        // Counted before posting, so the subtraction in deliverOne() cannot come first.
        link->queuedMessages += 1;
        link->queuedBytes += size;
        // A deep copy, because the library frees the message after the callback returns.
        QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
        link->post("mqtt message", [topic, payload = std::move(payload)](MqttService& service) {
            service.receive(topic, payload);
        });
    }

    static void onLog(mosquitto*, void* data, int level, const char* text) {
        const QString line = static_cast<MqttService::Link*>(data)->scrub(QString::fromUtf8(text));
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
            qCWarning(lcMqtt).noquote() << "client:" << line;
        } else {
            qCDebug(lcMqtt).noquote() << "client:" << line;
        }
    }
};

MqttService::MqttService(Settings settings, TimerFactory& timers, QObject* parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_timers(timers),
      m_link(std::make_shared<Link>()) {
    initLibrary();
    logging::registerSecret(m_settings.password);
    m_link->password = m_settings.password;
    m_link->maxMessageBytes = std::max<qint64>(0, m_settings.maxMessageBytes);
    // At least one, since with a limit of 0 the check 0 + 1 > 0 would drop every message.
    m_link->maxQueuedMessages = std::max<qint64>(1, m_settings.maxQueuedMessages);
    // Raised to the size of the largest accepted message; with a smaller limit such a message
    // would be dropped even from an empty queue.
    m_link->maxQueuedBytes = std::max(m_settings.maxQueuedBytes, m_link->maxMessageBytes);
    m_link->owner = this;
    const QByteArray id = m_settings.clientId.toUtf8();
    // For a null id the library makes up its own, which it allows only with a clean session (the
    // `true`). The raw Link pointer handed to the callbacks stays valid because ~Link() destroys
    // the client.
    m_link->client = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, m_link.get());
    if (m_link->client == nullptr) {
        throw std::runtime_error("MQTT client could not be made");
    }
    mosquitto* client = m_link->client;
    // The session's thread queues packets while the attempt's thread runs the loop. The library
    // has to be told of this, as its own threaded loop is not used.
    mosquitto_threaded_set(client, true);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    const QByteArray user = m_settings.userName.toUtf8();
    const QByteArray password = m_settings.password.toUtf8();
    mosquitto_username_pw_set(client, user.isEmpty() ? nullptr : user.constData(),
                              password.isEmpty() ? nullptr : password.constData());
    // Set once: the library keeps them across the per-attempt mosquitto_tls_set.
    int rc = mosquitto_tls_opts_set(client, 1 /* verify the peer */, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_tls_insecure_set(client, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // Kept rather than thrown: setUpTls() returns it at every attempt, so none goes on to
        // connect without these options.
        m_tlsOptionsError = QStringLiteral("TLS set-up failed: %1").arg(errorText(rc));
    }
    mosquitto_connect_v5_callback_set(client, &MqttCallbacks::onConnect);
    mosquitto_disconnect_v5_callback_set(client, &MqttCallbacks::onDisconnect);
    mosquitto_message_v5_callback_set(client, &MqttCallbacks::onMessage);
    mosquitto_log_callback_set(client, &MqttCallbacks::onLog);
}

MqttService::~MqttService() {
    bool insideConnect = false;
    {
        // Clearing the owner, setting `stop` and reading the phase form one step for the thread,
        // which checks `stop` and leaves the connecting phase under the same lock. So a thread
        // seen as connecting will find `stop` set when its connect returns.
        std::lock_guard lock(m_link->mutex);
        m_link->owner = nullptr;
        m_link->stop = true;
        insideConnect = m_link->phase == Link::Phase::connecting;
    }
    m_link->wake();
    if (!m_thread.joinable()) {
        return;
    }
    if (insideConnect) {
        // A connect to an address that drops packets may block for minutes; the thread ends by
        // itself when it returns and then lets go of the client.
        qCInfo(lcMqtt) << "MQTT connection attempt left to end by itself";
        m_thread.detach();
        return;
    }
    // The loop wakes for the disconnect and sees `stop` within one turn.
    mosquitto_disconnect(m_link->client);
    // Cannot deadlock on a posted call: post() only queues it, and with no owner it returns at
    // once.
    m_thread.join();
}

QByteArray MqttService::payloadOf(const QString& message) {
    QByteArray out;
    out.reserve(message.size());
    for (const QChar unit : message) {
        const char16_t code = unit.unicode();
        // One byte for a code unit below 256, else two with the low one first: U+00E9 becomes E9,
        // and U+20AC becomes AC 20.
        if (code < 256) {
            out.append(static_cast<char>(code));
        } else {
            out.append(static_cast<char>(code & 0xff));
            out.append(static_cast<char>(code >> 8));
        }
    }
    return out;
}

void MqttService::connect() {
    if (m_connected) {
        qCDebug(lcMqtt) << "MQTT already connected";
        return;
    }
    // True from startAttempt() until onAttemptEnded(), so also while the thread waits for the
    // broker's answer.
    if (m_attemptRunning) {
        qCDebug(lcMqtt) << "MQTT connection attempt already running";
        return;
    }
    // A failed attempt that the caller asked for does not lengthen the reconnect delay.
    m_attemptFromTimer = false;
    startAttempt();
}

// Set up for every attempt, so that a CA file that was unreadable at one attempt is read again at
// the next. Any failure leaves the attempt without a connection: the library would otherwise
// connect without TLS and send the credentials in clear.
QString MqttService::setUpTls() {
    mosquitto* client = m_link->client;
    const QByteArray caFile = m_settings.caFile.toLocal8Bit();
    const QByteArray caPath = m_settings.systemCaPath.toLocal8Bit();
    if (caFile.isEmpty() && caPath.isEmpty()) {
        return QStringLiteral("TLS set-up failed: no trusted certificates are configured");
    }
    const int rc = mosquitto_tls_set(client, caFile.isEmpty() ? nullptr : caFile.constData(),
                                     caPath.isEmpty() ? nullptr : caPath.constData(), nullptr,
                                     nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        return QStringLiteral(
                   "TLS set-up failed (the CA file %1 or the folder %2 cannot be read): "
                   "%3")
            .arg(m_settings.caFile, m_settings.systemCaPath, errorText(rc));
    }
    // Empty when all is set; an error kept by the constructor stops the attempt here.
    return m_tlsOptionsError;
}

void MqttService::startAttempt() {
    // Joined first: the fields reset below belong to the attempt's thread while it runs.
    joinAttempt();
    m_attemptRunning = true;
    m_link->attemptEnding = false;
    m_link->threadConnected = false;
    m_link->refusal.clear();
    const QString tlsError = setUpTls();
    if (!tlsError.isEmpty()) {
        // Posted and not called, so that connect() returns before connectionFailed() is emitted,
        // as with failures on the thread.
        m_link->post("mqtt attempt ended",
                     [tlsError](MqttService& service) { service.onAttemptEnded(false, tlsError); });
        return;
    }
    qCInfo(lcMqtt).noquote() << "MQTT connecting to" << m_settings.host << "port"
                             << m_settings.port;
    {
        std::lock_guard lock(m_link->mutex);
        // Set before the thread exists, so the destructor never takes a connect that is about to
        // begin for an idle phase.
        m_link->phase = Link::Phase::connecting;
    }
    const QByteArray host = m_settings.host.toUtf8();
    const int port = m_settings.port;
    const int keepAlive = m_settings.keepAliveSeconds;
    const auto answerTimeout = m_settings.answerTimeout;
    const qint64 maxPacket = m_link->maxMessageBytes + kPacketOverheadBytes;
    // The thread gets copies and its own reference to the Link, never `this`, because it can
    // outlive the session.
    m_thread = std::thread([link = m_link, host, port, keepAlive, answerTimeout, maxPacket] {
        mosquitto* client = link->client;
        QString error;
        // The broker sends no packet larger than this to the player.
        mosquitto_property* properties = nullptr;
        // The smaller value is taken in 64 bits before the cast, so a large configured limit does
        // not wrap.
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                     static_cast<uint32_t>(std::min<qint64>(maxPacket, 268435460)));
        // Blocks until the socket is connected or has failed. Success means only that the request
        // is on its way; the broker's answer comes to onConnect() through the loop below.
        int rc = mosquitto_connect_bind_v5(client, host.constData(), port, keepAlive, nullptr,
                                           properties);
        mosquitto_property_free_all(&properties);
        bool stopped = false;
        {
            // The counterpart of the destructor's locked block: either `stop` is seen here, or the
            // destructor sees the looping phase and joins.
            std::lock_guard lock(link->mutex);
            stopped = link->stop;
            link->phase = stopped ? Link::Phase::idle : Link::Phase::looping;
        }
        if (stopped) {
            return;  // the session is gone; the last reference destroys the client
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            error = errorText(rc);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + answerTimeout;
            while (!link->stop && !link->attemptEnding) {
                // The 200 ms bound how late the deadline below is noticed while the socket is
                // quiet.
                rc = mosquittoLoopOnce(client, link->wakeFd, 200);
                if (rc != MOSQ_ERR_SUCCESS) {
                    error = errorText(rc);
                    break;
                }
                if (!link->threadConnected && std::chrono::steady_clock::now() > deadline) {
                    error = QStringLiteral("no answer from the broker within %1 s")
                                .arg(std::chrono::duration_cast<std::chrono::seconds>(answerTimeout)
                                         .count());
                    break;
                }
            }
            // The broker's reason takes precedence over the loop's error, which may only tell that
            // the connection closed afterwards.
            if (!link->refusal.isEmpty()) {
                error = link->refusal;
            } else if (error.isEmpty()) {
                error = QStringLiteral("connection closed");
            }
            mosquitto_disconnect(client);
        }
        const bool wasConnected = link->threadConnected;
        {
            std::lock_guard lock(link->mutex);
            link->phase = Link::Phase::idle;
        }
        // The thread's last step: onAttemptEnded() joins it and so waits only for it to return.
        // The phase is idle by then.
        link->post("mqtt attempt ended", [wasConnected, error](MqttService& service) {
            service.onAttemptEnded(wasConnected, error);
        });
    });
}

void MqttService::joinAttempt() {
    // Joining a std::thread that holds no thread throws, and assigning a new one over a joinable
    // one ends the process, so each attempt passes through here first.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void MqttService::onConnected() {
    // Set before the topics are subscribed again, as subscribe() sends nothing without it.
    m_connected = true;
    m_delay = kInitialDelay;
    // A new connection starts with a clean session, so each remembered topic has to be requested
    // again.
    m_topicsOnConnection.clear();
    qCInfo(lcMqtt) << "MQTT connected";
    reSubscribeToTopics();
    emit connected();
}

void MqttService::onAttemptEnded(bool wasConnected, const QString& error) {
    joinAttempt();
    m_attemptRunning = false;
    m_topicsOnConnection.clear();
    if (wasConnected) {
        // Cleared before the signal, so a slot that publishes gets false at once.
        m_connected = false;
        qCWarning(lcMqtt).noquote() << "MQTT disconnected: " + error;
        emit disconnected();
        startReconnection();
        return;
    }
    qCWarning(lcMqtt).noquote() << "MQTT Connection failed: " + error;
    emit connectionFailed(error);
    startReconnection();
    if (m_attemptFromTimer) {
        // The grown delay applies from the attempt after the one just armed.
        const auto grown = std::chrono::milliseconds(m_delay.count() * 3 / 2);
        // A delay of 1000 ms grows to 1500 and then 2250, and stops at kMaximumDelay;
        // onConnected() sets it back to the initial one.
        m_delay = std::clamp(grown, kInitialDelay, kMaximumDelay);
    }
}

void MqttService::receive(const QString& topic, const QByteArray& payload) {
    m_inbox.enqueue({topic, payload});
    scheduleDelivery();
}

// A queued call posted from the event loop runs in a later turn than the one posting it, after
// the timers due by then: a burst of messages arriving together never holds the loop for all of
// them at once.
void MqttService::scheduleDelivery() {
    // At most one delivery is queued at a time; deliverOne() queues the next while messages
    // remain.
    if (m_deliveryScheduled || m_inbox.isEmpty()) {
        return;
    }
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(
        this, [this] { deliverOne(); }, Qt::QueuedConnection);
}

void MqttService::deliverOne() {
    m_deliveryScheduled = false;
    if (m_inbox.isEmpty()) {
        return;
    }
    const Received message = m_inbox.dequeue();
    // The room is given back only here, so the limits cover messages in the event queue and in
    // m_inbox together.
    m_link->queuedMessages -= 1;
    m_link->queuedBytes -= message.payload.size();
    // Queued before the slots run, so the remaining messages do not depend on how this one's
    // handling ends.
    scheduleDelivery();
    ErrorGuard::run("mqtt message", [&] {
        qCInfo(lcMqtt).noquote() << "MQTT Message Received on " + message.topic + ": " +
                                        logging::commandTextForLog(message.payload);
        emit messageReceived(message.topic, message.payload);
    });
}

void MqttService::startReconnection() {
    if (reconnectPending()) {
        qCDebug(lcMqtt) << "MQTT reconnection already pending";
        return;
    }
    // Only this wait is spread; m_delay keeps its plain value, so the growth does not build on the
    // jitter.
    const std::chrono::milliseconds delay = jitterOr(m_settings.jitter).spread(m_delay);
    qCInfo(lcMqtt) << "MQTT reconnecting in" << delay.count() << "ms";
    m_reconnectTimer = m_timers.singleShot(delay, [this] { reconnectTimerFired(); });
}

void MqttService::reconnectTimerFired() {
    // connect() may have been called since the timer was armed, and it does not cancel the timer.
    if (m_connected || m_attemptRunning) {
        return;
    }
    m_attemptFromTimer = true;
    startAttempt();
}

void MqttService::reSubscribeToTopics() {
    for (const QString& topic : std::as_const(m_topics)) {
        // Each topic is already in m_topics, so subscribe() does not change the list during this
        // loop.
        subscribe(topic);
    }
}

void MqttService::subscribe(const QString& topic) {
    // Remembered even if the request below fails or there is no connection; onConnected() asks for
    // it again.
    if (!m_topics.contains(topic)) {
        m_topics.append(topic);
    }
    if (m_topicsOnConnection.contains(topic)) {
        return;  // this connection holds it already
    }
    QString error;
    if (!m_connected) {
        error = QStringLiteral("not connected");
    } else if (subscribeNow(topic, &error)) {
        // Marks the request as accepted by the client library; the broker's answer is not awaited.
        m_topicsOnConnection.insert(topic);
        qCInfo(lcMqtt).noquote() << "Subscribed to topic: " + topic;
        return;
    }
    qCInfo(lcMqtt).noquote() << "Subscription error for " + topic + ": " + error;
}

bool MqttService::subscribeNow(const QString& topic, QString* error) {
    const QByteArray name = topic.toUtf8();
    // Quality of service 0. The options ask the broker to send retained messages at every
    // subscription and to keep their retain flag as published.
    const int rc = mosquitto_subscribe_v5(
        m_link->client, nullptr, name.constData(), 0,
        MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_ALWAYS, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = errorText(rc);
        return false;
    }
    // The loop may be waiting without watching for writing; the wake makes it send the packet now
    // and not after its timeout.
    m_link->wake();
    return true;
}

bool MqttService::publish(const QString& topic, const QString& message) {
    QString error;
    if (!m_connected) {
        error = QStringLiteral("not connected");
    } else {
        const QByteArray name = topic.toUtf8();
        const QByteArray payload = payloadOf(message);
        const int rc = mosquitto_publish_v5(m_link->client, nullptr, name.constData(),
                                            static_cast<int>(payload.size()), payload.constData(),
                                            1, false, nullptr);
        // True means that the library took the message, sent with quality of service 1, not that
        // the broker has confirmed it. Without a connection the message is not kept for later.
        if (rc == MOSQ_ERR_SUCCESS) {
            m_link->wake();
            return true;
        }
        error = errorText(rc);
    }
    qCWarning(lcMqtt).noquote() << "Publish error on " + topic + ": " + error;
    return false;
}

}  // namespace talvo
