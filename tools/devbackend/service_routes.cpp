// The other services the player talks to: the search cluster's document endpoint and the
// crash-report service's envelope endpoint.

#include <string>

#include "dev_backend_server.h"
#include "server_support.h"

namespace talvo::devbackend {

// Credentials are checked before the body, so a bad document sent with a wrong password gets 401,
// not 400. The user name and the outcome go into `entry` in either case, while a document is
// stored only after both checks pass.
Reply DevBackendServer::searchDocument(const httplib::Request& req, const Route& route,
                                       const ScenarioData& scenario, Json& entry) {
    const std::string header = req.get_header_value("Authorization");
    std::optional<std::string> credentials;
    if (header.size() > 6 && (header.compare(0, 6, "Basic ") == 0)) {
        credentials = decodeBase64(header.substr(6));
    }
    bool allowed = false;
    if (credentials) {
        const auto colon = credentials->find(':');
        // The split is at the first colon, so a password may hold colons itself. Without a colon
        // the whole text counts as the user and the request is refused below.
        const std::string user = credentials->substr(0, colon);
        entry["authUser"] = user;
        // A scenario that lacks the user or the password refuses every request. The order matters:
        // the tests on the optionals come before they are dereferenced.
        allowed = colon != std::string::npos && scenario.searchUser && scenario.searchPassword &&
                  user == *scenario.searchUser &&
                  credentials->substr(colon + 1) == *scenario.searchPassword;
    }
    entry["authOk"] = allowed;
    if (!allowed) {
        Json error = Json::object();
        error["error"] = Json{{"type", "security_exception"},
                              {"reason", "unable to authenticate user for REST request"}};
        error["status"] = 401;
        Reply reply = jsonReply(401, error);
        reply.headers.emplace_back("WWW-Authenticate",
                                   "Basic realm=\"security\" charset=\"UTF-8\"");
        return reply;
    }
    const auto body = parseJson(req.body);
    if (!body || !body->is_object()) {
        Json error = Json::object();
        error["error"] = Json{{"type", "mapper_parsing_exception"},
                              {"reason", "failed to parse, document is empty or not an object"}};
        error["status"] = 400;
        return jsonReply(400, error);
    }
    int version = 0;
    {
        // One lock covers the version count and the append, so stored documents stay in the order
        // of their versions. The body is redacted before it is kept.
        std::lock_guard lock(m_stateMutex);
        version = ++m_documentVersions[route.argument + "/" + route.argument2];
        Json doc = Json::object();
        doc["index"] = route.argument;
        doc["id"] = route.argument2;
        doc["document"] = RequestRecord::redactJson(*body);
        m_documents.push_back(doc);
    }
    Json out = Json::object();
    out["_index"] = route.argument;
    out["_id"] = route.argument2;
    out["_version"] = version;
    // The first write of an id gives version 1, "created", sequence number 0 and status 201; the
    // second gives version 2, "updated", 1 and 200.
    out["result"] = version == 1 ? "created" : "updated";
    out["_shards"] = Json{{"total", 1}, {"successful", 1}, {"failed", 0}};
    out["_seq_no"] = version - 1;
    out["_primary_term"] = 1;
    return jsonReply(version == 1 ? 201 : 200, out);
}

// Walks the whole envelope before looking at the key, so a malformed one gets 400 whatever key it
// carries. Refusals return before anything is recorded, and what is kept is a summary without the
// payloads.
Reply DevBackendServer::crashEnvelope(const httplib::Request& req, const Route& route,
                                      const ScenarioData& scenario, Json& entry) {
    const std::string& body = req.body;
    // An envelope is a header line, then items: a header line and a payload each. A payload
    // runs for the header's "length" bytes or, without one, to the end of its line.
    size_t pos = body.find('\n');
    // Without a newline the whole body is the header and the loop below does not run; an empty
    // body fails to parse.
    const auto header = parseJson(body.substr(0, pos));
    if (!header || !header->is_object()) {
        return errorReply(400, "the envelope header is not a JSON object");
    }
    Json itemTypes = Json::array();
    // `pos` is the newline, or the last payload byte, just before the next item header. A body
    // that ends there has no further item.
    while (pos != std::string::npos && pos + 1 < body.size()) {
        const size_t start = pos + 1;
        const size_t end = body.find('\n', start);
        const std::string line =
            body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.empty()) {
            pos = end;
            continue;
        }
        const auto itemHeader = parseJson(line);
        if (!itemHeader || !itemHeader->is_object()) {
            return errorReply(400, "an envelope item header is not a JSON object");
        }
        itemTypes.push_back(itemHeader->value("type", ""));
        // A last header with no newline after it still counts as an item, and its length is not
        // checked.
        if (end == std::string::npos) {
            break;
        }
        const auto length = itemHeader->find("length");
        if (length != itemHeader->end() && length->is_number_unsigned()) {
            const size_t payloadEnd = end + 1 + length->get<size_t>();
            if (payloadEnd > body.size()) {
                return errorReply(400, "an envelope item is shorter than its length");
            }
            // The next header follows the payload's newline, or the payload itself.
            pos =
                payloadEnd < body.size() && body[payloadEnd] == '\n' ? payloadEnd : payloadEnd - 1;
        } else {
            // A length that is negative or not an integer also ends up here. When no newline
            // follows, `pos` becomes npos and the loop ends.
            pos = body.find('\n', end + 1);
        }
    }
    if (scenario.crashPublicKey) {
        const std::string key = "sentry_key=" + *scenario.crashPublicKey;
        // The key may come in the X-Sentry-Auth header, in the query or as the user part of the
        // envelope's "dsn". One match is enough, and a scenario without a key skips the check.
        const bool ok = req.get_header_value("X-Sentry-Auth").find(key) != std::string::npos ||
                        (req.has_param("sentry_key") &&
                         req.get_param_value("sentry_key") == *scenario.crashPublicKey) ||
                        header->value("dsn", "").find("//" + *scenario.crashPublicKey + "@") !=
                            std::string::npos;
        if (!ok) {
            return errorReply(401, "missing or wrong public key");
        }
    }
    const std::string eventId = header->value("event_id", "");
    Json summary = Json::object();
    summary["projectId"] = route.argument;
    summary["eventId"] = eventId;
    summary["itemTypes"] = itemTypes;
    summary["size"] = body.size();
    entry["envelope"] = summary;
    {
        std::lock_guard lock(m_stateMutex);
        m_crashReports.push_back(summary);
    }
    Json out = Json::object();
    out["id"] = eventId;
    return jsonReply(200, out);
}

}  // namespace talvo::devbackend
