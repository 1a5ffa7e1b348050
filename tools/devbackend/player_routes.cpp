// The player and content-management interfaces: schedules, tokens, activation, schedule
// confirmations, device reports, screenshot uploads, and the content files.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "dev_backend_server.h"
#include "server_support.h"

namespace talvo::devbackend {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

}  // namespace

// Answers with one page of the schedules that apply to this device: it picks the matching specs,
// cuts out the asked page, then expands that page alone. The scenario is only read; the shared
// state it touches is the device's set of confirmed ids, which scheduleSync() fills.
Reply DevBackendServer::schedules(const httplib::Request& req, const ScenarioData& scenario,
                                  const std::string& device) {
    const auto param = [&](const char* name, const char* fallback) {
        return req.has_param(name) ? req.get_param_value(name) : std::string(fallback);
    };
    // parseNumber gets a range for each value, so page and limit are at least 1 before the page
    // arithmetic and the division below use them.
    const auto days = parseNumber(param("nextNDays", "2"), 0, 3650);
    const auto page = parseNumber(param("page", "1"), 1, 1000000);
    const auto askedLimit = parseNumber(param("limit", "10"), 1, 1000);
    if (!days || !page || !askedLimit) {
        return errorReply(400, "nextNDays, page and limit must be positive whole numbers");
    }
    // A page size set in the scenario overrides the limit the client asked for, and the reply
    // reports the one really used.
    const int64_t limit = scenario.pageSize ? *scenario.pageSize : *askedLimit;
    // Taken once, so that the day filter and the expansion of the listed schedules work from the
    // same moment.
    const ExpandContext ctx = context();
    // A schedule can name its devices by system id or by the scenario's own id, so the second is
    // looked up here. It stays empty for a device the scenario doesn't list, and the comparison
    // below then leaves it out.
    std::string deviceId;
    for (const auto& d : scenario.devices) {
        if (d.systemId == device) {
            deviceId = d.id;
        }
    }
    std::vector<const ScheduleSpec*> listed;
    for (const auto& spec : scenario.schedules) {
        // An empty device list means the schedule applies to every device.
        if (!spec.devices.empty() &&
            std::find_if(spec.devices.begin(), spec.devices.end(), [&](const std::string& d) {
                return d == device || (!deviceId.empty() && d == deviceId);
            }) == spec.devices.end()) {
            continue;
        }
        if (scenario.filterByDays) {
            const auto start = Scenario::startOf(spec, ctx);
            const auto end = Scenario::endOf(spec, ctx);
            // Drops what is already over and what starts beyond the horizon. With nextNDays=2 and
            // now at noon on Monday, a start at noon on Wednesday is kept and one a minute later
            // is dropped. A missing start or end doesn't exclude the schedule on that side.
            if ((end && *end <= ctx.now) ||
                (start && *start > ctx.now + std::chrono::hours(24 * *days))) {
                continue;
            }
        }
        listed.push_back(&spec);
    }
    const auto total = static_cast<int64_t>(listed.size());
    // Rounds up: 21 schedules at a limit of 10 give (21 + 9) / 10 = 3 pages, and no schedules give
    // 0 pages.
    const int64_t pages = (total + limit - 1) / limit;
    Json results = Json::array();
    Json nonSync = Json::array();
    std::set<std::string> confirmed;
    {
        // The set is copied so that the lock is released before the slower expansion. Looking the
        // device up also creates its state when it is new.
        std::lock_guard lock(m_stateMutex);
        confirmed = m_devices[device].confirmed;
    }
    // For 21 schedules, limit 10 and page 3, i runs from 20 up to min(21, 30), which is one
    // schedule. A page past the end starts beyond the total, so it gives an empty list with status
    // 200.
    for (int64_t i = (*page - 1) * limit; i < std::min(total, *page * limit); ++i) {
        const ScheduleSpec& spec = *listed[static_cast<size_t>(i)];
        results.push_back(Scenario::expandSchedule(scenario, spec, ctx));
        const std::string id = Scenario::scheduleIdOf(spec);
        // Lists the schedules of this page that still wait for a confirmation: neither marked
        // confirmed in the scenario nor reported by the device. A complete record without a usable
        // id can't be confirmed and is left out.
        if (!id.empty() && !spec.confirmed && confirmed.count(id) == 0) {
            nonSync.push_back(Json{{"schedule", id}});
        }
    }
    Json body = Json::object();
    body["results"] = results;
    body["page"] = *page;
    body["limit"] = limit;
    body["totalPages"] = pages;
    body["totalResults"] = total;
    body["nonSyncScheduleIds"] = nonSync;
    body["softwareUpdate"] = Scenario::expandSoftwareUpdate(scenario, ctx);
    return jsonReply(200, body);
}

// Shared by activate() and refreshTokens(), so both replies carry the token pair in the same
// shape, with the expiry times as UTC text.
Json DevBackendServer::tokensJson(const TokenStore::Pair& pair) const {
    Json access = Json::object();
    access["token"] = pair.access;
    access["expires"] = isoUtc(pair.accessExpires);
    Json refresh = Json::object();
    refresh["token"] = pair.refresh;
    refresh["expires"] = isoUtc(pair.refreshExpires);
    Json out = Json::object();
    out["access"] = access;
    out["refresh"] = refresh;
    return out;
}

// Exchanges a refresh token for a new pair. A malformed body gives 400 before the scenario's
// refusal is looked at; a refusal by the scenario and a token the store turns down give the same
// 401, so a client can't tell them apart.
Reply DevBackendServer::refreshTokens(const httplib::Request& req, const ScenarioData& scenario) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object() || !body->contains("refreshToken") ||
        !(*body)["refreshToken"].is_string()) {
        return errorReply(400, "\"refreshToken\" is required");
    }
    if (scenario.refuseRefresh) {
        return errorReply(401, "Please authenticate");
    }
    // Read only after the result is Issued; on any other result it is dropped.
    TokenStore::Pair pair;
    const auto result = m_tokens.refresh((*body)["refreshToken"].get<std::string>(), Clock::now(),
                                         scenario.singleUseRefresh, scenario.accessLifetimeSeconds,
                                         scenario.refreshLifetimeSeconds, pair);
    if (result != TokenStore::RefreshResult::Issued) {
        return errorReply(401, "Please authenticate");
    }
    return jsonReply(200, tokensJson(pair));
}

Json DevBackendServer::deviceJson(const std::string& systemId, const ScenarioData& scenario) const {
    const DeviceSpec* spec = nullptr;
    for (const auto& d : scenario.devices) {
        if (d.systemId == systemId) {
            spec = &d;
        }
    }
    // Cuts off the 7 characters of "sha256:", leaving 16 hexadecimal digits, so the same system id
    // gets the same "_id" on each call.
    const std::string hash = RequestRecord::hashOf(systemId).substr(7);
    Json device = Json::object();
    device["_id"] = spec != nullptr && !spec->id.empty() ? spec->id : "device-" + hash;
    device["device_system_id"] = systemId;
    device["name"] =
        spec != nullptr && !spec->name.empty() ? spec->name : "Device " + systemId.substr(0, 8);
    device["status"] = spec != nullptr ? spec->status : "ACTIVE";
    // Fixed, because activate() builds this record only after the device counts as activated.
    device["is_activate"] = true;
    device["company"] = spec != nullptr ? spec->company : scenario.company;
    device["player_app_version"] = spec != nullptr ? spec->playerAppVersion : "";
    return device;
}

// Devices poll this until they are activated. Each valid request counts as one poll, and the one
// that reaches the threshold already gets the device record and its tokens.
Reply DevBackendServer::activate(const httplib::Request& req, const ScenarioData& scenario,
                                 Json& entry) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object() || !body->contains("device_system_id") ||
        !(*body)["device_system_id"].is_string() ||
        (*body)["device_system_id"].get<std::string>().empty()) {
        return errorReply(400, "\"device_system_id\" is required");
    }
    const std::string systemId = (*body)["device_system_id"].get<std::string>();
    // Set before the outcome is known, so the request's entry names the device even when the
    // answer is still pending.
    entry["device"] = systemId;
    bool activated = false;
    {
        std::lock_guard lock(m_stateMutex);
        DeviceState& state = m_devices[systemId];
        // Counted before the comparison: with activateAfterPolls at 3, the first two requests are
        // pending and the third activates. A value of 0 turns activation by polling off for that
        // device.
        ++state.polls;
        for (const auto& d : scenario.devices) {
            if (d.systemId == systemId && (d.activated || (d.activateAfterPolls > 0 &&
                                                           state.polls >= d.activateAfterPolls))) {
                state.activated = true;
            }
        }
        if (scenario.activateAnyDevice && state.polls >= scenario.anyDeviceAfterPolls) {
            state.activated = true;
        }
        // The flag in the state is only ever set here, so a device once activated stays so on
        // later polls. The copy lets the reply be built outside the lock.
        activated = state.activated;
    }
    if (!activated) {
        // A scenario can report "pending" as a success; the body is then a plain message instead
        // of an error reply.
        if (scenario.pendingStatus == 200) {
            Json pending = Json::object();
            pending["message"] = "Device not activated yet";
            return jsonReply(200, pending);
        }
        return errorReply(scenario.pendingStatus, "Device not activated yet");
    }
    const auto pair = m_tokens.issue(systemId, Clock::now(), scenario.accessLifetimeSeconds,
                                     scenario.refreshLifetimeSeconds);
    Json out = Json::object();
    out["device"] = deviceJson(systemId, scenario);
    out["tokens"] = tokensJson(pair);
    return jsonReply(200, out);
}

// Stores the schedule ids a device confirms; schedules() then leaves them out of its
// "nonSyncScheduleIds". Ids aren't compared with the scenario, so an unknown one is accepted too.
Reply DevBackendServer::scheduleSync(const httplib::Request& req, const std::string& device) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object() || !body->contains("scheduleIds") ||
        !(*body)["scheduleIds"].is_array()) {
        return errorReply(400, "\"scheduleIds\" must be a list");
    }
    Json synced = Json::array();
    std::lock_guard lock(m_stateMutex);
    DeviceState& state = m_devices[device];
    for (const auto& id : (*body)["scheduleIds"]) {
        // Entries that aren't text are skipped without an error, and the reply lists just the
        // accepted ones.
        if (id.is_string()) {
            state.confirmed.insert(id.get<std::string>());
            synced.push_back(id);
        }
    }
    Json out = Json::object();
    out["message"] = "Schedules synced";
    out["scheduleIds"] = synced;
    return jsonReply(200, out);
}

// Serves both kinds of device report; `storage` chooses which fields are required and which slot
// is filled.
Reply DevBackendServer::deviceReport(const httplib::Request& req, const std::string& device,
                                     bool storage) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object()) {
        return errorReply(400, "a JSON object is required");
    }
    if (storage) {
        // Tests presence only: a null or a value of another type passes.
        for (const char* key :
             {"device_used_storage", "device_total_storage", "device_available_storage"}) {
            if (!body->contains(key)) {
                return errorReply(400, std::string("\"") + key + "\" is required");
            }
        }
    }
    // The whole body replaces the previous report of the same kind, so just the latest one is kept
    // per device.
    std::lock_guard lock(m_stateMutex);
    DeviceState& state = m_devices[device];
    (storage ? state.lastStorage : state.lastDeviceInfo) = *body;
    Json out = Json::object();
    out["message"] = storage ? "Storage info updated" : "Device info updated";
    return jsonReply(200, out);
}

// Stores one screenshot in the upload folder and adds a description of it to m_uploads. The form
// is checked completely before a number is taken or a file is written.
Reply DevBackendServer::snapshot(const httplib::Request& req, const std::string& requestId,
                                 const std::string& device, Json& entry) {
    if (!req.is_multipart_form_data() || !req.has_file("snapshot_image")) {
        return errorReply(400, "a multipart form with the file part \"snapshot_image\" is needed");
    }
    const auto image = req.get_file_value("snapshot_image");
    // A part without a file name is an ordinary form field, not a file.
    if (image.filename.empty()) {
        return errorReply(400, "\"snapshot_image\" must be a file part");
    }
    if (!req.has_file("device")) {
        return errorReply(400, "the form field \"device\" is needed");
    }
    if (m_options.uploadDir.empty()) {
        return errorReply(500, "no upload folder");
    }
    std::string extension;
    if (const auto dot = image.filename.rfind('.'); dot != std::string::npos) {
        extension = sanitize(image.filename.substr(dot + 1), 8);
    }
    int64_t n = 0;
    {
        // The running number keeps two uploads with the same request id from sharing a name. It is
        // taken under the lock, but the file is written outside it, so a slow disk doesn't hold up
        // other requests.
        std::lock_guard lock(m_stateMutex);
        n = ++m_uploadCount;
    }
    const fs::path target =
        m_options.uploadDir / ("snapshot-" + sanitize(requestId, 64) + "-" + std::to_string(n) +
                               "." + (extension.empty() ? "png" : extension));
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(image.content.data(), static_cast<std::streamsize>(image.content.size()));
        // Also catches a file that could not be opened, since the stream then stays in its failed
        // state through the write.
        if (!out) {
            return errorReply(500, "cannot store the upload");
        }
    }
    entry["savedAs"] = target.string();
    Json upload = Json::object();
    upload["requestId"] = requestId;
    // "device" is what the form says, "uploadedBy" is the device passed in by the caller; the two
    // can differ.
    upload["device"] = req.get_file_value("device").content;
    upload["uploadedBy"] = device;
    upload["filename"] = image.filename;
    upload["contentType"] = image.content_type;
    upload["size"] = image.content.size();
    upload["path"] = target.string();
    {
        // Added only after the file is written, so a failed upload leaves no description behind.
        std::lock_guard lock(m_stateMutex);
        m_uploads.push_back(upload);
    }
    Json out = Json::object();
    out["message"] = "Snapshot uploaded";
    return jsonReply(200, out);
}

// Finds a content file by name. Replaced content is returned as text, a file from the folder as a
// path that ReplyWriter streams.
Reply DevBackendServer::file(const std::string& name, const ScenarioData& scenario) {
    // The whole name must match: no slash and no leading dot, so "../a" and ".." give 404 and the
    // path below stays a direct child of the folder.
    static const std::regex plainName("^[A-Za-z0-9][A-Za-z0-9._-]*$");
    if (!std::regex_match(name, plainName)) {
        return errorReply(404, "Not found");
    }
    Reply reply;
    reply.contentType = Scenario::mimeTypeOf(name);
    {
        // A file replaced through the admin interface (a re-upload) wins over the folder's.
        std::lock_guard lock(m_stateMutex);
        const auto replaced = m_replacedFiles.find(name);
        if (replaced != m_replacedFiles.end()) {
            reply.text = replaced->second;
            return reply;
        }
    }
    const fs::path path = scenario.filesDir / name;
    // With an error code the check gives false instead of throwing, so an unreadable path ends as
    // 404.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return errorReply(404, "Not found");
    }
    reply.filePath = path.string();
    return reply;
}

}  // namespace talvo::devbackend
