/*
 * Builds JSON replies and checks or converts text taken from requests. The error reply is made
 * through the plain JSON reply, and the parsers report bad input as an empty optional, so a route
 * can pick its own status for it. Nothing here keeps state between calls.
 */
#include "server_support.h"

#include <openssl/evp.h>

#include <cctype>

namespace talvo::devbackend {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

Reply jsonReply(int status, const Json& body) {
    Reply reply;
    reply.status = status;
    reply.text = body.dump();
    return reply;
}

Reply errorReply(int status, const std::string& message) {
    Json body = Json::object();
    body["code"] = status;
    body["message"] = message;
    return jsonReply(status, body);
}

std::optional<Json> parseJson(const std::string& text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int64_t> parseNumber(const std::string& text, int64_t min, int64_t max) {
    // Twelve digits at most keep the sum far below the int64_t limit, so the loop cannot overflow.
    // Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string sanitize(const std::string& text, size_t maxLength) {
    std::string out;
    for (char c : text) {
        if (out.size() >= maxLength) {
            break;
        }
        // Bytes are judged singly, so "a/b.c" becomes "a_b_c" and a multi-byte character turns
        // into several underscores.
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out.empty() ? "_" : out;
}

std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each
    // trailing '='. "QQ==" gives 3 bytes, loses 2 and leaves "A".
    size_t length = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        --length;
    }
    out.resize(length);
    return out;
}

}  // namespace talvo::devbackend
