#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include "core/backend/http_call.h"

namespace talvo {

// The device report: what machine the player runs on, sent as PATCH "devices/deviceInfo/" with
// the bearer token. Everything the worker needs is copied into the message.
class DeviceReport {
  public:
    // The worker's start message after the reply port, in its order.
    struct Message {
        QString deviceId;  // carried, not sent: the token names the device
        QString deviceType;
        QString orientation;
        QString physicalMemory;
        QString virtualMemory;
        QString hardware;
        QString osVersion;
        QString sdkVersion;
        QString brand;
        QString width;   // whole number text
        QString height;  // whole number text
        QString appVersion;
        QString sizeInches;  // whole number text
        QString bearerToken;
        QString baseUrl;
    };

    static constexpr const char* kPath = "devices/deviceInfo/";

    DeviceReport() = delete;

    // "player_app_version" first, then each other key only when its value is not "".
    static nlohmann::ordered_json body(const Message& message);
    static http::Request request(const Message& message);
};

}  // namespace talvo
