/*
 * Turns a filled message into the JSON body and the HTTP request of the device report. It keeps no
 * state, and request() builds on body().
 */
#include "core/telemetry/device_report.h"

#include "core/telemetry/report_request.h"

namespace talvo {

nlohmann::ordered_json DeviceReport::body(const Message& m) {
    nlohmann::ordered_json json;
    json["player_app_version"] = m.appVersion.toStdString();
    // Empty values leave their key out rather than sending an empty text. A value of "0" is not
    // empty and is sent. ordered_json keeps the keys in the order of these calls.
    const auto optional = [&json](const char* key, const QString& value) {
        if (!value.isEmpty()) {
            json[key] = value.toStdString();
        }
    };
    optional("brand", m.brand);
    optional("hardware", m.hardware);
    optional("total_physical_memory", m.physicalMemory);
    optional("total_virtual_memory", m.virtualMemory);
    optional("device_type", m.deviceType);
    optional("orientation", m.orientation);
    optional("display_height_pixels", m.height);
    optional("display_width_pixels", m.width);
    optional("screen_size", m.sizeInches);
    optional("os_version", m.osVersion);
    optional("sdk_version", m.sdkVersion);
    return json;
}

http::Request DeviceReport::request(const Message& message) {
    return reportRequest(message.baseUrl, kPath, message.bearerToken, body(message));
}

}  // namespace talvo
