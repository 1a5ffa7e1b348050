#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include "core/backend/http_call.h"

namespace talvo {

// The storage report: space taken by downloaded content and the space of its drive, sent as
// PATCH "devices/updateDeviceStorageInfo" with the bearer token.
class StorageReport {
  public:
    // The worker's start message after the reply port, in its order (decimal texts).
    struct Message {
        QString used;
        QString total;
        QString free;
        QString bearerToken;
        QString baseUrl;
    };

    static constexpr const char* kPath = "devices/updateDeviceStorageInfo";

    StorageReport() = delete;

    static nlohmann::ordered_json body(const Message& message);
    static http::Request request(const Message& message);

    // Decimal text of the bytes of the files directly in `path` (sub-folders count nothing);
    // "0" when the folder is missing or empty.
    static QString _getDirectorySize(const QString& path);
};

}  // namespace talvo
