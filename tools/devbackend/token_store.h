#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "time_text.h"

namespace talvo::devbackend {

// Access and refresh tokens that the backend has issued. Thread-safe.
class TokenStore {
  public:
    struct Pair {
        std::string access;
        TimePoint accessExpires;
        std::string refresh;
        TimePoint refreshExpires;
    };

    enum class RefreshResult { Issued, Unknown, Expired, AlreadyUsed };

    // Makes a new random pair for a device (its system id).
    Pair issue(const std::string& deviceSystemId, TimePoint now, int64_t accessLifetimeSeconds,
               int64_t refreshLifetimeSeconds);

    // Adds a token given by the scenario; an empty text adds nothing.
    void addPreset(const std::string& token, bool isRefresh, const std::string& deviceSystemId,
                   TimePoint expires);

    // The device of a valid access token, or nothing when the token is unknown or expired.
    std::optional<std::string> deviceOfAccess(const std::string& token, TimePoint now) const;

    // Exchanges a refresh token for a new pair.
    RefreshResult refresh(const std::string& refreshToken, TimePoint now, bool singleUse,
                          int64_t accessLifetimeSeconds, int64_t refreshLifetimeSeconds, Pair& out);

    // Lets every access (and/or refresh) token run out now.
    void expire(bool access, bool refresh, TimePoint now);

  private:
    struct Entry {
        std::string deviceSystemId;
        bool isRefresh = false;
        TimePoint expires;
        bool used = false;
    };

    static std::string randomToken();
    Pair issueLocked(const std::string& deviceSystemId, TimePoint now, int64_t accessLifetime,
                     int64_t refreshLifetime);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_tokens;
};

}  // namespace talvo::devbackend
