#include "core/remote/mqtt_service.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

namespace talvo {

namespace {

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    return QString::fromUtf8(mosquitto_strerror(rc));
}

}  // namespace

// The client's callbacks run on the attempt's thread; they only hand copies to the session's
// thread (or log).
struct MqttCallbacks {
    static void onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        auto* service = static_cast<MqttService*>(self);
        if (rc != 0) {
            service->m_refusal = QStringLiteral("refused by the broker: %1 (reason %2)")
                                     .arg(QString::fromUtf8(mosquitto_reason_string(rc)))
                                     .arg(rc);
            service->m_attemptEnding = true;
            return;
        }
        service->m_threadConnected = true;
        QMetaObject::invokeMethod(
            service,
            [service] { ErrorGuard::run("mqtt connected", [&] { service->onConnected(); }); },
            Qt::QueuedConnection);
    }

    static void onDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
        static_cast<MqttService*>(self)->m_attemptEnding = true;
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property*) {
        auto* service = static_cast<MqttService*>(self);
        QString topic = QString::fromUtf8(message->topic);
        QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
        QMetaObject::invokeMethod(
            service,
            [service, topic = std::move(topic), payload = std::move(payload)] {
                ErrorGuard::run("mqtt message", [&] { service->receive(topic, payload); });
            },
            Qt::QueuedConnection);
    }

    static void onLog(mosquitto*, void* self, int level, const char* text) {
        const QString line = static_cast<MqttService*>(self)->scrub(QString::fromUtf8(text));
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
            qCWarning(lcMqtt).noquote() << "client:" << line;
        } else {
            qCDebug(lcMqtt).noquote() << "client:" << line;
        }
    }
};

MqttService::MqttService(Settings settings, TimerFactory& timers, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_timers(timers) {
    initLibrary();
    logging::registerSecret(m_settings.password);
    const QByteArray id = m_settings.clientId.toUtf8();
    m_client = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (m_client == nullptr) {
        throw std::runtime_error("MQTT client could not be made");
    }
    mosquitto_threaded_set(m_client, true);
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    const QByteArray user = m_settings.userName.toUtf8();
    const QByteArray password = m_settings.password.toUtf8();
    mosquitto_username_pw_set(m_client, user.isEmpty() ? nullptr : user.constData(),
                              password.isEmpty() ? nullptr : password.constData());
    const QByteArray caFile = m_settings.caFile.toLocal8Bit();
    const QByteArray caPath = m_settings.systemCaPath.toLocal8Bit();
    const int tlsRc = mosquitto_tls_set(m_client, caFile.isEmpty() ? nullptr : caFile.constData(),
                                        caPath.isEmpty() ? nullptr : caPath.constData(), nullptr,
                                        nullptr, nullptr);
    if (tlsRc != MOSQ_ERR_SUCCESS) {
        qCWarning(lcMqtt) << "MQTT TLS settings refused:" << errorText(tlsRc);
    }
    mosquitto_tls_opts_set(m_client, 1 /* verify the peer */, nullptr, nullptr);
    mosquitto_tls_insecure_set(m_client, false);
    mosquitto_connect_v5_callback_set(m_client, &MqttCallbacks::onConnect);
    mosquitto_disconnect_v5_callback_set(m_client, &MqttCallbacks::onDisconnect);
    mosquitto_message_v5_callback_set(m_client, &MqttCallbacks::onMessage);
    mosquitto_log_callback_set(m_client, &MqttCallbacks::onLog);
}

MqttService::~MqttService() {
    m_stop = true;
    if (m_attemptRunning) {
        mosquitto_disconnect(m_client);
    }
    joinAttempt();
    mosquitto_destroy(m_client);
}

QString MqttService::scrub(QString text) const {
    if (!m_settings.password.isEmpty()) {
        text.replace(m_settings.password, QStringLiteral("***"));
    }
    return logging::redact(text);
}

QByteArray MqttService::payloadOf(const QString& message) {
    QByteArray out;
    out.reserve(message.size());
    for (const QChar unit : message) {
        const char16_t code = unit.unicode();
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
    if (m_attemptRunning) {
        qCDebug(lcMqtt) << "MQTT connection attempt already running";
        return;
    }
    m_attemptFromTimer = false;
    startAttempt();
}

void MqttService::startAttempt() {
    joinAttempt();
    m_attemptRunning = true;
    m_attemptEnding = false;
    m_threadConnected = false;
    m_refusal.clear();
    qCInfo(lcMqtt).noquote() << "MQTT connecting to" << m_settings.host << "port"
                             << m_settings.port;
    const QByteArray host = m_settings.host.toUtf8();
    const int port = m_settings.port;
    const int keepAlive = m_settings.keepAliveSeconds;
    m_thread = std::thread([this, host, port, keepAlive] {
        QString error;
        int rc = mosquitto_connect_bind_v5(m_client, host.constData(), port, keepAlive, nullptr,
                                           nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = errorText(rc);
        } else {
            while (!m_stop && !m_attemptEnding) {
                rc = mosquitto_loop(m_client, 200, 1);
                if (rc != MOSQ_ERR_SUCCESS) {
                    error = errorText(rc);
                    break;
                }
            }
            if (!m_refusal.isEmpty()) {
                error = m_refusal;
            } else if (error.isEmpty()) {
                error = QStringLiteral("connection closed");
            }
            mosquitto_disconnect(m_client);
        }
        const bool wasConnected = m_threadConnected;
        if (m_stop) {
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, wasConnected, error] {
                ErrorGuard::run("mqtt attempt ended", [&] { onAttemptEnded(wasConnected, error); });
            },
            Qt::QueuedConnection);
    });
}

void MqttService::joinAttempt() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void MqttService::onConnected() {
    m_connected = true;
    m_delay = kInitialDelay;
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
    scheduleDelivery();
    ErrorGuard::run("mqtt message", [&] {
        qCInfo(lcMqtt).noquote() << "MQTT Message Received on " + message.topic + ": " +
                                        QString::fromUtf8(message.payload);
        emit messageReceived(message.topic, message.payload);
    });
}

void MqttService::startReconnection() {
    if (reconnectPending()) {
        qCDebug(lcMqtt) << "MQTT reconnection already pending";
        return;
    }
    qCInfo(lcMqtt) << "MQTT reconnecting in" << m_delay.count() << "ms";
    m_reconnectTimer = m_timers.singleShot(m_delay, [this] { reconnectTimerFired(); });
}

void MqttService::reconnectTimerFired() {
    if (m_connected || m_attemptRunning) {
        return;
    }
    m_attemptFromTimer = true;
    startAttempt();
}

void MqttService::reSubscribeToTopics() {
    for (const QString& topic : std::as_const(m_topics)) {
        subscribe(topic);
    }
}

void MqttService::subscribe(const QString& topic) {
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
        m_topicsOnConnection.insert(topic);
        qCInfo(lcMqtt).noquote() << "Subscribed to topic: " + topic;
        return;
    }
    qCInfo(lcMqtt).noquote() << "Subscription error for " + topic + ": " + error;
}

bool MqttService::subscribeNow(const QString& topic, QString* error) {
    const QByteArray name = topic.toUtf8();
    const int rc = mosquitto_subscribe_v5(
        m_client, nullptr, name.constData(), 0,
        MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_ALWAYS, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = errorText(rc);
        return false;
    }
    return true;
}

bool MqttService::publish(const QString& topic, const QString& message) {
    QString error;
    if (!m_connected) {
        error = QStringLiteral("not connected");
    } else {
        const QByteArray name = topic.toUtf8();
        const QByteArray payload = payloadOf(message);
        const int rc = mosquitto_publish_v5(m_client, nullptr, name.constData(),
                                            static_cast<int>(payload.size()), payload.constData(),
                                            1, false, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            return true;
        }
        error = errorText(rc);
    }
    qCWarning(lcMqtt).noquote() << "Publish error on " + topic + ": " + error;
    return false;
}

}  // namespace talvo
