#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "reply_writer.h"
#include "scenario.h"

// Small pieces that the routes of the development backend share.
namespace talvo::devbackend {

bool startsWith(const std::string& text, const std::string& prefix);

// A reply whose body is `body` as JSON.
Reply jsonReply(int status, const Json& body);
// {"code": status, "message": message}
Reply errorReply(int status, const std::string& message);

// None when `text` is no JSON.
std::optional<Json> parseJson(const std::string& text);
// Decimal digits only, within [min, max]; none otherwise.
std::optional<int64_t> parseNumber(const std::string& text, int64_t min, int64_t max);
// `text` with every character but letters, digits, '-' and '_' replaced by '_', cut to
// `maxLength`; "_" when empty. For names of files made from request values.
std::string sanitize(const std::string& text, size_t maxLength);
// Standard base64 with padding; none when malformed or over 4096 characters.
std::optional<std::string> decodeBase64(const std::string& text);

}  // namespace talvo::devbackend
