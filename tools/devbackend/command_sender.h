#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talvo::devbackend {

// Where the remote commands of the admin interface go: an MQTT broker over TLS with a user name
// and password, as the player connects to it.
struct BrokerOptions {
    std::string host;  // empty: no broker, commands cannot be sent
    int port = 8883;
    std::string userName;
    std::string password;
    std::filesystem::path caFile;  // the broker certificate's authority; empty: the system's
};

// Publishes one message on a topic (QoS 1) on a connection of its own, and waits for the broker
// to acknowledge it. Safe from any thread; every call is independent of the others.
class CommandSender {
  public:
    explicit CommandSender(BrokerOptions options);

    bool configured() const { return !m_options.host.empty(); }
    // Gives "" when the broker acknowledged the message, else what went wrong.
    std::string publish(const std::string& topic, const std::string& message,
                        int timeoutMs = 10000) const;
    // The same message on each topic, over one connection; "" when the broker acknowledged all.
    std::string publishToEach(const std::vector<std::string>& topics, const std::string& message,
                              int timeoutMs = 30000) const;

  private:
    BrokerOptions m_options;
};

}  // namespace talvo::devbackend
