#pragma once

#include <QString>

namespace talvo {

// Publishes a text on a broker topic (the MQTT session implements it).
class MessagePublisher {
  public:
    virtual ~MessagePublisher() = default;
    // Whether the message was handed to the client; failures are handled by the implementation.
    virtual bool publish(const QString& topic, const QString& message) = 0;
};

}  // namespace talvo
