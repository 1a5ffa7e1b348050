/*
 * Keeps a numbered log of requests in memory and, if a file is given, as one JSON line each,
 * together with counts per endpoint and second. add() feeds the log and the counts under one
 * mutex, which list(), rates() and clear() take as well, so they see both in step. The static
 * redaction helpers work on their arguments alone; add() doesn't call them, so a caller must
 * redact an entry before handing it over.
 */
#include "request_record.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace talvo::devbackend {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

RequestRecord::RequestRecord(const std::filesystem::path& file) {
    if (!file.empty()) {
        // Truncates, so the file holds the entries of this run only.
        m_out.open(file, std::ios::out | std::ios::trunc);
        if (!m_out) {
            throw std::runtime_error("cannot write the request record " + file.string());
        }
    }
}

int64_t RequestRecord::add(Json entry) {
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::lock_guard lock(m_mutex);
    // Numbered under the same lock that writes and stores, so the order in the file and in memory
    // follows the numbers.
    const int64_t seq = m_next++;
    // Must come before the values are moved out of the entry below.
    EndpointCounts& counts = m_counts[entry.value("endpoint", "unknown")];
    ++counts.total;
    ++counts.perSecond[second];
    // Drops seconds older than the kept span: at second 10000 the keys below 6400 go. This runs
    // only when the endpoint gets a request, so an idle endpoint keeps its old seconds until then.
    counts.perSecond.erase(counts.perSecond.begin(),
                           counts.perSecond.lower_bound(second - kRateSecondsKept));
    // The JSON type keeps insertion order, so "seq" comes first in each line.
    Json numbered = Json::object();
    numbered["seq"] = seq;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        numbered[it.key()] = std::move(it.value());
    }
    if (m_out.is_open()) {
        // Invalid UTF-8 from a request is replaced; with the default handler, dump() would throw
        // on it.
        m_out << numbered.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        // Flushed per entry, so a reader of the file sees a request as soon as it is recorded.
        m_out.flush();
    }
    m_entries.push_back(std::move(numbered));
    return seq;
}

Json RequestRecord::list(const std::string& endpoint, int64_t since) const {
    std::lock_guard lock(m_mutex);
    Json out = Json::array();
    for (const auto& entry : m_entries) {
        // `since` is exclusive: 5 gives the entries from 6 on, and 0 gives them all because
        // numbering starts at 1.
        if (entry["seq"].get<int64_t>() <= since) {
            continue;
        }
        if (!endpoint.empty() && entry.value("endpoint", "") != endpoint) {
            continue;
        }
        out.push_back(entry);
    }
    return out;
}

// m_next isn't reset, so a client that polls with its last number still gets the new entries after
// a clear.
void RequestRecord::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_counts.clear();
}

// An endpoint without requests in the window is still listed, with a count of 0 and an empty list,
// as long as it has a total.
Json RequestRecord::rates(int64_t seconds, int64_t nowSecond) const {
    std::lock_guard lock(m_mutex);
    Json endpoints = Json::object();
    for (const auto& [endpoint, counts] : m_counts) {
        int64_t inWindow = 0;
        int64_t peak = 0;
        Json perSecond = Json::array();
        // Both ends are included: nowSecond 100 and seconds 10 cover 91 to 100, which is ten
        // seconds.
        for (auto it = counts.perSecond.lower_bound(nowSecond - seconds + 1);
             it != counts.perSecond.end() && it->first <= nowSecond; ++it) {
            inWindow += it->second;
            peak = std::max(peak, it->second);
            perSecond.push_back(Json::array({it->first, it->second}));
        }
        endpoints[endpoint] = Json{{"total", counts.total},
                                   {"count", inWindow},
                                   {"peakPerSecond", peak},
                                   {"perSecond", std::move(perSecond)}};
    }
    return Json{{"from", nowSecond - seconds + 1}, {"to", nowSecond}, {"endpoints", endpoints}};
}

// The same text gives the same hash, so entries with the same token can be matched without storing
// it. Each of the first 8 bytes gives two digits, the high half first: 0xa5 becomes "a5".
std::string RequestRecord::hashOf(const std::string& secret) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (int i = 0; i < 8; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0f];
    }
    return out;
}

std::string RequestRecord::redactHeader(const std::string& name, const std::string& value) {
    const std::string key = lower(name);
    if (key == "authorization" || key == "proxy-authorization") {
        const auto space = value.find(' ');
        const std::string scheme = space == std::string::npos ? value : value.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : value.substr(space + 1);
        // "Bearer abc" becomes "Bearer " and the hash of "abc", while "Basic abc" becomes "Basic
        // <present>". The scheme is compared in lower case but kept as it was sent.
        if (lower(scheme) == "bearer") {
            // An empty token stays visible as such: it is what a device without a token sends.
            return rest.empty() ? scheme + " " : scheme + " " + hashOf(rest);
        }
        return scheme + " <present>";
    }
    if (key == "cookie" || key == "set-cookie" || key == "x-sentry-auth" || isSecretName(key)) {
        return "<present>";
    }
    return value;
}

// Matches parts of names in any letter case, so "refreshToken" and "X-Auth-Token" both count;
// "authorization" must be the whole name.
bool RequestRecord::isSecretName(const std::string& name) {
    const std::string key = lower(name);
    return key.find("token") != std::string::npos || key.find("password") != std::string::npos ||
           key.find("secret") != std::string::npos || key.find("sentry_key") != std::string::npos ||
           key == "authorization";
}

Json RequestRecord::redactJson(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A secret key isn't descended into: "tokens" contains "token", so an object under it
            // becomes "<present>" as a whole.
            if (isSecretName(it.key())) {
                out[it.key()] =
                    it->is_string() ? Json(hashOf(it->get<std::string>())) : Json("<present>");
            } else {
                out[it.key()] = redactJson(it.value());
            }
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) {
            out.push_back(redactJson(v));
        }
        return out;
    }
    return value;
}

}  // namespace talvo::devbackend
