/*
 * Issues, looks up and exchanges device tokens, all held in one map from token text to entry.
 * Access and refresh tokens share that map and are told apart by a flag in the entry. The public
 * methods take the mutex and the private issuing step relies on it being held. Time is passed in
 * by the caller, so expiry follows the caller's clock.
 */
#include "token_store.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace talvo::devbackend {

// Each byte becomes two hex digits, so 24 bytes give 48 digits after the prefix, 52 characters in
// all. Throws when the random source fails, so no predictable token is handed out.
std::string TokenStore::randomToken() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static const char digits[] = "0123456789abcdef";
    std::string token = "dvb.";
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 0x0f];
    }
    return token;
}

// The caller must hold m_mutex. It is not recursive, so refresh() calls this and not issue(),
// which would lock it again.
TokenStore::Pair TokenStore::issueLocked(const std::string& deviceSystemId, TimePoint now,
                                         int64_t accessLifetime, int64_t refreshLifetime) {
    Pair pair;
    pair.access = randomToken();
    pair.accessExpires = now + std::chrono::seconds(accessLifetime);
    pair.refresh = randomToken();
    pair.refreshExpires = now + std::chrono::seconds(refreshLifetime);
    m_tokens[pair.access] = Entry{deviceSystemId, false, pair.accessExpires, false};
    m_tokens[pair.refresh] = Entry{deviceSystemId, true, pair.refreshExpires, false};
    return pair;
}

TokenStore::Pair TokenStore::issue(const std::string& deviceSystemId, TimePoint now,
                                   int64_t accessLifetimeSeconds, int64_t refreshLifetimeSeconds) {
    std::lock_guard lock(m_mutex);
    return issueLocked(deviceSystemId, now, accessLifetimeSeconds, refreshLifetimeSeconds);
}

void TokenStore::addPreset(const std::string& token, bool isRefresh,
                           const std::string& deviceSystemId, TimePoint expires) {
    if (token.empty()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    // Replaces an entry with the same text, which also clears its used mark.
    m_tokens[token] = Entry{deviceSystemId, isRefresh, expires, false};
}

std::optional<std::string> TokenStore::deviceOfAccess(const std::string& token,
                                                      TimePoint now) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_tokens.find(token);
    // The expiry moment itself no longer counts as valid. A refresh token is refused here even
    // while it is current.
    if (it == m_tokens.end() || it->second.isRefresh || it->second.expires <= now) {
        return std::nullopt;
    }
    return it->second.deviceSystemId;
}

TokenStore::RefreshResult TokenStore::refresh(const std::string& refreshToken, TimePoint now,
                                              bool singleUse, int64_t accessLifetimeSeconds,
                                              int64_t refreshLifetimeSeconds, Pair& out) {
    std::lock_guard lock(m_mutex);
    const auto it = m_tokens.find(refreshToken);
    if (it == m_tokens.end() || !it->second.isRefresh) {
        return RefreshResult::Unknown;
    }
    // Expiry is tested before use, so a token that is both expired and used reports Expired. `out`
    // is written just on Issued.
    if (it->second.expires <= now) {
        return RefreshResult::Expired;
    }
    if (singleUse && it->second.used) {
        return RefreshResult::AlreadyUsed;
    }
    // Marked even when singleUse is off, so a later call with singleUse on refuses this token.
    it->second.used = true;
    // Copied first because issueLocked inserts into the map, and a rehash would invalidate `it`.
    const std::string device = it->second.deviceSystemId;
    out = issueLocked(device, now, accessLifetimeSeconds, refreshLifetimeSeconds);
    return RefreshResult::Issued;
}

void TokenStore::expire(bool access, bool refresh, TimePoint now) {
    std::lock_guard lock(m_mutex);
    for (auto& [token, entry] : m_tokens) {
        if ((entry.isRefresh && refresh) || (!entry.isRefresh && access)) {
            // Entries stay in the map with a past expiry, so refresh() answers Expired for them
            // and not Unknown.
            entry.expires = now - std::chrono::seconds(1);
        }
    }
}

}  // namespace talvo::devbackend
