#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace talvo::devbackend {

using Json = nlohmann::ordered_json;

// The record of every request the backend received: kept in memory for the admin interface and
// appended as JSON lines to a file. Secrets never enter it: authorization values, tokens and
// passwords are replaced by a short hash or a marker before an entry is stored. Thread-safe.
class RequestRecord {
  public:
    // An empty path keeps the record in memory only.
    explicit RequestRecord(const std::filesystem::path& file);

    // Stores the entry, numbering it; gives its number.
    int64_t add(Json entry);

    // Entries with a number above `since`, of one endpoint (all when empty).
    Json list(const std::string& endpoint, int64_t since) const;

    // Forgets the entries in memory and the counts; the file keeps them.
    void clear();

    // Requests counted per endpoint and wall-clock second (the last hour is kept), for the
    // `seconds` whole seconds that end with `nowSecond` (seconds since the epoch): per endpoint its
    // "total" since the start (or the last clear), the "count" and "peakPerSecond" of the window
    // and "perSecond" as [second, count] pairs of the seconds that had any.
    Json rates(int64_t seconds, int64_t nowSecond) const;
    static constexpr int64_t kRateSecondsKept = 3600;

    // "sha256:" and the first 16 hexadecimal digits of the SHA-256 of the text.
    static std::string hashOf(const std::string& secret);

    // The recorded form of a header value: authorization values hashed or marked.
    static std::string redactHeader(const std::string& name, const std::string& value);

    // Replaces, at any depth, the text values of keys that name a token, password or secret.
    static Json redactJson(const Json& value);

    // True for keys and parameter names whose values are secrets.
    static bool isSecretName(const std::string& name);

  private:
    mutable std::mutex m_mutex;
    std::vector<Json> m_entries;
    struct EndpointCounts {
        int64_t total = 0;
        std::map<int64_t, int64_t> perSecond;
    };
    std::map<std::string, EndpointCounts> m_counts;
    int64_t m_next = 1;
    std::ofstream m_out;
};

}  // namespace talvo::devbackend
