#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include "core/backend/http_call.h"
#include "core/model/json_text.h"

namespace talvo {

// The request of a device-side report: a PATCH of a JSON body to `path` under the base address,
// with the bearer token.
inline http::Request reportRequest(const QString& baseUrl, const char* path,
                                   const QString& bearerToken, const nlohmann::ordered_json& body) {
    http::Request request;
    request.method = http::Method::Patch;
    request.baseUrl = baseUrl;
    request.path = QString::fromLatin1(path);
    request.accessToken = bearerToken;
    request.jsonBody = jsonText(body);
    return request;
}

}  // namespace talvo
