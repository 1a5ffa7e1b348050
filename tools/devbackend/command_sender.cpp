/*
 * Sends one message to a list of topics over a single short-lived MQTT connection and waits for
 * the broker to acknowledge every one. The calling thread runs the client's network loop itself,
 * so the callbacks run inside those loop calls and share the Exchange without a lock. The result
 * is an error text, empty on success.
 */
#include "command_sender.h"

#include <mosquitto.h>

#include "core/remote/mosquitto_poll_loop.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace talvo::devbackend {
namespace {

struct Exchange {
    bool connected = false;
    // Stays -1 until the broker answers; 0 means accepted and a positive code refused.
    int connectResult = -1;
    std::set<int> unacknowledged;  // message ids
};

void onConnect(mosquitto*, void* context, int result) {
    auto* exchange = static_cast<Exchange*>(context);
    exchange->connectResult = result;
    exchange->connected = result == 0;
}

void onPublish(mosquitto*, void* context, int messageId) {
    static_cast<Exchange*>(context)->unacknowledged.erase(messageId);
}

}  // namespace

CommandSender::CommandSender(BrokerOptions options) : m_options(std::move(options)) {
    // The library's initialisation is global, so it runs once however many senders are made.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string CommandSender::publish(const std::string& topic, const std::string& message,
                                   int timeoutMs) const {
    return publishToEach({topic}, message, timeoutMs);
}

std::string CommandSender::publishToEach(const std::vector<std::string>& topics,
                                         const std::string& message, int timeoutMs) const {
    if (!configured()) {
        return "no broker is configured (--mqtt-host)";
    }
    Exchange exchange;
    // Declared after the exchange and so destroyed before it, as the client keeps a pointer to it.
    const std::unique_ptr<mosquitto, void (*)(mosquitto*)> client(
        mosquitto_new(nullptr, true, &exchange), mosquitto_destroy);
    if (!client) {
        return "cannot make an MQTT client";
    }
    mosquitto_connect_callback_set(client.get(), onConnect);
    mosquitto_publish_callback_set(client.get(), onPublish);
    const std::string ca = m_options.caFile.string();
    // Exactly one of the two is passed: the configured file, or else the system's certificate
    // folder.
    if (mosquitto_tls_set(client.get(), ca.empty() ? nullptr : ca.c_str(),
                          ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                          nullptr) != MOSQ_ERR_SUCCESS) {
        return "cannot use the broker's certificate authority " + ca;
    }
    if (!m_options.userName.empty() &&
        mosquitto_username_pw_set(client.get(), m_options.userName.c_str(),
                                  m_options.password.c_str()) != MOSQ_ERR_SUCCESS) {
        return "cannot set the broker login";
    }
    int rc = mosquitto_connect(client.get(), m_options.host.c_str(), m_options.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        return std::string("cannot connect to the broker: ") + mosquitto_strerror(rc);
    }
    // One deadline covers both the broker's answer and all acknowledgements, not each separately.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto loopUntil = [&](const auto& done) {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            rc = talvo::mosquittoLoopOnce(client.get(), -1, 100);
            if (rc != MOSQ_ERR_SUCCESS) {
                return false;
            }
        }
        return done();
    };
    // A refusal also ends the wait, hence the second test. If the loop itself failed, rc holds the
    // reason.
    if (!loopUntil([&] { return exchange.connected || exchange.connectResult > 0; }) ||
        !exchange.connected) {
        return "the broker did not accept the connection (" +
               std::string(exchange.connectResult > 0
                               ? mosquitto_connack_string(exchange.connectResult)
                               : mosquitto_strerror(rc)) +
               ")";
    }
    for (const std::string& topic : topics) {
        int messageId = -1;
        // Quality of service 1 makes the broker acknowledge each message, and that is what
        // triggers onPublish.
        rc = mosquitto_publish(client.get(), &messageId, topic.c_str(),
                               static_cast<int>(message.size()), message.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            return std::string("cannot publish on ") + topic + ": " + mosquitto_strerror(rc);
        }
        // Must come before the next loop call: an acknowledgement handled first would erase
        // nothing, and the id would then wait until the deadline.
        exchange.unacknowledged.insert(messageId);
        // Keeps the client's outgoing queue short: its packets go out as they are made.
        if (talvo::mosquittoLoopOnce(client.get(), -1, 0) != MOSQ_ERR_SUCCESS) {
            return "the broker closed the connection while publishing";
        }
    }
    if (!loopUntil([&] { return exchange.unacknowledged.empty(); })) {
        return std::to_string(exchange.unacknowledged.size()) + " of " +
               std::to_string(topics.size()) + " messages were not acknowledged by the broker";
    }
    mosquitto_disconnect(client.get());
    return {};
}

}  // namespace talvo::devbackend
