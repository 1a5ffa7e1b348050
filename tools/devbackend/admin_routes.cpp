// The admin interface under /__admin/: the record of requests, reset, replaced files, release of
// held requests, activation, token expiry, the scenario, the state and documents received, and
// the remote commands sent through the broker.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "dev_backend_server.h"
#include "server_support.h"

namespace talvo::devbackend {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

}  // namespace

// Picks a branch from the method and the rest of the path: GET /__admin/state gives what ==
// "state". A known name with the wrong method falls through to the 404 at the end. The path must
// begin with the nine-character prefix, since substr throws on a shorter one.
void DevBackendServer::handleAdmin(const httplib::Request& req, httplib::Response& res) {
    const auto send = [&res](int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    const std::string what = req.path.substr(std::string("/__admin/").size());
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    if (get && what == "requests") {
        int64_t since = 0;
        if (req.has_param("since")) {
            // A value that parseNumber refuses counts as 0 instead of being answered with an
            // error.
            since = parseNumber(req.get_param_value("since"), 0, INT64_MAX / 10).value_or(0);
        }
        send(200, m_record.list(req.has_param("endpoint") ? req.get_param_value("endpoint") : "",
                                since));
    } else if (get && what == "rates") {
        // Without the parameter the window is 60 seconds. As 1 is the smallest accepted value, 0
        // is free to mark a refused one, which the next check turns into a 400. The limit in that
        // message is written out by hand and has to follow kRateSecondsKept.
        const int64_t seconds =
            req.has_param("seconds")
                ? parseNumber(req.get_param_value("seconds"), 1, RequestRecord::kRateSecondsKept)
                      .value_or(0)
                : 60;
        if (seconds == 0) {
            send(400, Json{{"error", "seconds must be a whole number from 1 to 3600"}});
            return;
        }
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
                .count();
        send(200, m_record.rates(seconds, now));
    } else if (post && what == "unavailable") {
        const auto seconds =
            parseNumber(req.has_param("seconds") ? req.get_param_value("seconds") : "", 0, 86400);
        // Tests whether a number was parsed, not its value: 0 is accepted and sets the end of the
        // period to now, which ends it early.
        if (!seconds) {
            send(400, Json{{"error", "seconds must be a whole number from 0 to 86400"}});
            return;
        }
        {
            std::lock_guard lock(m_stateMutex);
            m_unavailableUntil = Clock::now() + std::chrono::seconds(*seconds);
        }
        send(200, Json{{"unavailableSeconds", *seconds}});
    } else if (post && what == "reset") {
        // Reset covers the request record, the fault counts, the replaced files and the held
        // requests. Devices, tokens, the scenario and the unavailable period stay as they are.
        m_record.clear();
        {
            std::lock_guard lock(m_stateMutex);
            // The counts are set to zero, not removed, because the list runs parallel to the
            // scenario's faults and must keep its length.
            std::fill(m_faultCounts.begin(), m_faultCounts.end(), 0);
            m_replacedFiles.clear();
        }
        // Called after the block above has given up the state lock.
        releaseWaiting();
        send(200, Json{{"reset", true}});
    } else if ((post || req.method == "DELETE") && what == "file") {
        // Replaces (POST, the body being the new bytes) a file served under /files/, or brings
        // back the folder's own (DELETE): a re-upload at the content-management system.
        static const std::regex plainName("^[A-Za-z0-9][A-Za-z0-9._-]*$");
        const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
        // The first character must be a letter or digit and no slash is allowed, so "menu-2.pdf"
        // passes while "../menu.pdf" and ".menu" are refused.
        if (!std::regex_match(name, plainName)) {
            send(400, Json{{"error", "name must be a plain file name"}});
            return;
        }
        std::lock_guard lock(m_stateMutex);
        if (post) {
            m_replacedFiles[name] = req.body;
        } else {
            // Erasing a name that was never replaced does nothing, so DELETE can be repeated and
            // still answers 200.
            m_replacedFiles.erase(name);
        }
        // bytes is the size of the new content after a POST and null after a DELETE.
        send(200, Json{{"file", name},
                       {"bytes", post ? Json(req.body.size()) : Json(nullptr)},
                       {"url", m_origin + "/files/" + name}});
    } else if (post && what == "release") {
        releaseWaiting();
        send(200, Json{{"released", true}});
    } else if (post && what == "activate") {
        Json activated = Json::array();
        std::lock_guard lock(m_stateMutex);
        if (req.has_param("device_system_id") && !req.get_param_value("device_system_id").empty()) {
            const std::string id = req.get_param_value("device_system_id");
            // Indexing creates the entry if the id is unknown, so a device can be activated before
            // it has made itself known. The id is reported even when it was already active.
            m_devices[id].activated = true;
            activated.push_back(id);
        } else {
            for (auto& [id, state] : m_devices) {
                // Without an id, only devices that have polled and are not yet active are
                // switched, and only those are reported. A second call in a row therefore normally
                // returns an empty list.
                if (state.polls > 0 && !state.activated) {
                    state.activated = true;
                    activated.push_back(id);
                }
            }
        }
        send(200, Json{{"activated", activated}});
    } else if (post && what == "expire-tokens") {
        const std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "access";
        if (kind != "access" && kind != "refresh" && kind != "all") {
            send(400, Json{{"error", "kind must be access, refresh or all"}});
            return;
        }
        // The two flags select access and refresh tokens: "access" gives true, false; "refresh"
        // gives false, true; "all" gives true, true.
        m_tokens.expire(kind != "refresh", kind != "access", Clock::now());
        send(200, Json{{"expired", kind}});
    } else if (post && what == "scenario") {
        const auto body = parseJson(req.body);
        if (!body) {
            send(400, Json{{"error", "the body is not valid JSON"}});
            return;
        }
        try {
            // Parsing comes first and throws on a bad scenario, so a refused body leaves the
            // current one in force. Relative paths are resolved against the folder of the scenario
            // file given at start, not against anything in the request.
            auto data = std::make_shared<const ScenarioData>(
                Scenario::parse(*body, fs::absolute(m_options.scenarioFile).parent_path(),
                                m_options.filesDirOverride));
            installScenario(std::move(data));
            // Held requests are let go only after the new scenario is in place.
            releaseWaiting();
            send(200, Json{{"scenario", "replaced"}});
        } catch (const ScenarioError& e) {
            send(400, Json{{"error", e.what()}});
        }
    } else if (get && what == "state") {
        // Fetched before locking, because m_scenario is guarded by the same mutex and this thread
        // should not ask for it twice.
        const auto current = scenario();
        std::lock_guard lock(m_stateMutex);
        Json devices = Json::object();
        for (const auto& [id, state] : m_devices) {
            Json d = Json::object();
            d["polls"] = state.polls;
            d["activated"] = state.activated;
            d["confirmedScheduleIds"] = state.confirmed;
            d["deviceInfo"] = state.lastDeviceInfo;
            d["storage"] = state.lastStorage;
            devices[id] = d;
        }
        Json out = Json::object();
        out["origin"] = m_origin;
        out["filesDir"] = current->filesDir.string();
        out["uploadDir"] = m_options.uploadDir.string();
        out["devices"] = devices;
        out["uploads"] = m_uploads;
        out["crashReports"] = m_crashReports;
        out["documentCount"] = m_documents.size();
        send(200, out);
    } else if (post && what == "publish") {
        publishCommand(req, res, false);
    } else if (post && what == "publish-all") {
        publishCommand(req, res, true);
    } else if (post && what == "outage-update") {
        updateDuringOutage(req, res);
    } else if (get && what == "documents") {
        std::lock_guard lock(m_stateMutex);
        Json out = Json::array();
        for (const auto& doc : m_documents) {
            // Without an index parameter every document is listed; with one, only those whose
            // index equals it as text.
            if (!req.has_param("index") || doc["index"] == req.get_param_value("index")) {
                out.push_back(doc);
            }
        }
        send(200, out);
    } else {
        send(404, Json{{"error", "unknown admin request " + req.method + " " + req.path}});
    }
}

TimePoint DevBackendServer::unavailableUntil() const {
    std::lock_guard lock(m_stateMutex);
    return m_unavailableUntil;
}

// Works in two steps: the ids are copied under the lock, then the topics are built without it, so
// deviceJson runs while other requests can use the state.
std::vector<std::string> DevBackendServer::activatedDeviceTopics(
    const ScenarioData& scenario) const {
    std::vector<std::string> systemIds;
    {
        std::lock_guard lock(m_stateMutex);
        for (const auto& [id, state] : m_devices) {
            if (state.activated) {
                systemIds.push_back(id);
            }
        }
    }
    std::vector<std::string> topics;
    for (const auto& id : systemIds) {
        // The topic carries the _id from the device's JSON, which is not the system id used as the
        // key of m_devices.
        topics.push_back("device/" + deviceJson(id, scenario)["_id"].get<std::string>());
    }
    return topics;
}

// One topic (`topic`), or every activated device's (`everyDevice`), over one broker connection.
void DevBackendServer::publishCommand(const httplib::Request& req, httplib::Response& res,
                                      bool everyDevice) {
    const std::string topic = req.has_param("topic") ? req.get_param_value("topic") : "";
    // For every device the topic parameter is not needed and is ignored.
    if (!everyDevice && topic.empty()) {
        res.status = 400;
        res.set_content(Json{{"error", "topic is required"}}.dump(), "application/json");
        return;
    }
    const std::vector<std::string> topics =
        everyDevice ? activatedDeviceTopics(*scenario()) : std::vector<std::string>{topic};
    // The request body goes out unchanged as the message. With no activated device the topic list
    // is empty, and the answer is a success with published 0.
    const std::string error = m_commands.publishToEach(topics, req.body);
    const Json published = everyDevice ? Json(topics.size()) : Json(topic);
    // 503 tells the caller that no broker is configured, 502 that a configured one could not be
    // used.
    res.status = error.empty() ? 200 : (m_commands.configured() ? 502 : 503);
    res.set_content(
        (error.empty() ? Json{{"published", published}} : Json{{"error", error}}).dump(),
        "application/json");
}

// Prepares a schedule, makes the schedule list fail, waits until a request has met that failure,
// then sends the schedule as a command. The HTTP request stays open throughout, by default up to
// 330 seconds. All checks of the input come before the scenario is touched, so a 400 or 409
// changes nothing.
void DevBackendServer::updateDuringOutage(const httplib::Request& req, httplib::Response& res) {
    const auto send = [&res](int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    const auto param = [&](const char* name, const std::string& fallback) {
        return req.has_param(name) ? req.get_param_value(name) : fallback;
    };
    // This snapshot serves for parsing, topics and expansion to the end, even though m_scenario is
    // replaced further down.
    const std::shared_ptr<const ScenarioData> current = scenario();

    // The schedule the command carries: the body (a compact or complete schedule), or a short
    // special one starting soon (special, so that it shows over a schedule that is running).
    Json compact;
    if (!req.body.empty()) {
        const auto body = parseJson(req.body);
        if (!body || !body->is_object()) {
            send(400, Json{{"error", "the body must be one schedule (a JSON object)"}});
            return;
        }
        compact = *body;
    } else {
        // Uses the local picture if the files folder has it, and otherwise a web page.
        Json item = fs::exists(current->filesDir / "checker.png")
                        ? Json{{"file", "checker.png"}}
                        : Json{{"url", "https://example.org/"}, {"type", "url"}};
        compact =
            Json{{"id", "outage-update"},
                 {"name", "Sent while the schedule list fails"},
                 {"special", true},
                 {"start", param("start", "+1m")},
                 {"end", param("end", "+6m")},
                 {"partitions",
                  Json::array({Json{{"id", "outage-update-p"}, {"items", Json::array({item})}}})}};
    }
    ScheduleSpec spec;
    try {
        // Wraps the schedule in a scenario of one, so that it passes through the same parser and
        // checks as a scenario file; front() is then that schedule.
        spec =
            Scenario::parse(Json{{"schedules", Json::array({compact})}},
                            fs::absolute(m_options.scenarioFile).parent_path(), current->filesDir)
                .schedules.front();
    } catch (const ScenarioError& e) {
        send(400, Json{{"error", e.what()}});
        return;
    }
    // A given device is used as it stands, without a lookup in m_devices: device=abc sends to
    // device/abc.
    const std::vector<std::string> topics =
        req.has_param("device") ? std::vector<std::string>{"device/" + param("device", "")}
                                : activatedDeviceTopics(*current);
    if (topics.empty()) {
        send(409, Json{{"error", "no activated device to send the command to"}});
        return;
    }

    // The outage: the schedule list answers 502 (every page, or only page `failPage`, with one
    // schedule a page so that there is more than one). It decides before the scenario's faults.
    FaultSpec fault;
    fault.endpoint = "schedules/content-layouts";
    fault.status = 502;
    if (req.has_param("failPage")) {
        fault.page = req.get_param_value("failPage");
    }
    {
        std::lock_guard lock(m_stateMutex);
        // Requests may still hold the old scenario through their shared pointer, so a copy is
        // changed and swapped in instead of editing the shared one.
        auto changed = std::make_shared<ScenarioData>(*m_scenario);
        changed->faults.insert(changed->faults.begin(), fault);
        if (fault.page) {
            // With three schedules this makes three pages, so a failPage of 2 can be reached.
            changed->pageSize = 1;
        }
        // Counts and faults are matched by position. Putting a 0 in front along with the new fault
        // keeps every older count beside its own fault.
        m_faultCounts.insert(m_faultCounts.begin(), 0);
        m_scenario = std::move(changed);
    }

    // The command goes once the player has met the outage (its next fetch cycle).
    const int waitSeconds =
        static_cast<int>(parseNumber(param("waitSeconds", "330"), 0, 3600).value_or(330));
    // A waitSeconds outside 0 to 3600 has become 330 by now, and 0 allows a single check.
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    // The scenario can be replaced or reset during the wait, so the lists are checked for being
    // empty and the first fault for having the expected page before its count is trusted.
    const auto outageMet = [this, &fault] {
        std::lock_guard lock(m_stateMutex);
        return !m_scenario->faults.empty() && m_scenario->faults.front().page == fault.page &&
               !m_faultCounts.empty() && m_faultCounts.front() > 0;
    };
    // The condition is tested before the deadline, so an outage met at the last moment still
    // counts. The lock is taken anew for each check and is free during the pause, letting the
    // awaited request through. Nothing in this method removes the fault afterwards, whether it
    // succeeds or times out.
    while (!outageMet()) {
        if (Clock::now() >= deadline) {
            send(504, Json{{"error", "no schedule list request met the outage in time; it stays"}});
            return;
        }
        pause(200);
    }
    pause(1000);  // the player's failure handling first

    // Taken after the wait on purpose: if the outage took 200 seconds to be met, "+1m" falls about
    // 260 seconds after this request began, not 60.
    ExpandContext ctx = context();
    ctx.anchor = ctx.now;  // relative times count from the command
    const Json record = Scenario::expandSchedule(*current, spec, ctx);
    const std::string message =
        Json{{"type", "updateSchedule"}, {"schedules", Json::array({record})}}.dump();
    Json out = Json::object();
    out["outage"] = fault.page ? "page " + *fault.page : std::string("every page");
    out["topics"] = topics;
    out["message"] = message;
    out["schedule"] = record;
    // Without a broker of its own, the caller sends the message (tools/devbackend/outage-update).
    Json published = Json::array();
    Json errors = Json::array();
    // Each topic gets its own connection, so a failure on one does not keep the command from the
    // rest.
    if (m_commands.configured()) {
        for (const auto& topic : topics) {
            const std::string error = m_commands.publish(topic, message);
            if (error.empty()) {
                published.push_back(topic);
            } else {
                errors.push_back(topic + ": " + error);
            }
        }
    }
    out["published"] = published;
    if (!errors.empty()) {
        out["errors"] = errors;
    }
    // Without a broker both lists are empty and the answer is 200 with the message for the caller
    // to send. If some topics fail it is 502, with published naming those that did go out.
    send(errors.empty() ? 200 : 502, out);
}

}  // namespace talvo::devbackend
