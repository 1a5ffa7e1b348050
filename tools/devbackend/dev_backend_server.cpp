#include "dev_backend_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <regex>

namespace talvo::devbackend {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr const char* kPlayer = "/player/v1/";
constexpr const char* kCms = "/cms/v1/";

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
    size_t length = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        --length;
    }
    out.resize(length);
    return out;
}

std::string reasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Please authenticate";
        case 403:
            return "Forbidden";
        case 404:
            return "Not found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status " + std::to_string(status);
    }
}

bool peerGone(int fd) {
    if (fd < 0) {
        return true;
    }
    pollfd p{};
    p.fd = fd;
    p.events = POLLRDHUP;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void shutdownSocket(int fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

Json describeFault(const FaultSpec& f) {
    Json out = Json::object();
    if (f.status) {
        out["status"] = *f.status;
    }
    if (f.delayMs > 0) {
        out["delayMs"] = f.delayMs;
    }
    if (f.hang) {
        out["hang"] = true;
    }
    if (f.close) {
        out["close"] = true;
    }
    if (f.body) {
        out["body"] = true;
    }
    if (f.cutAfterBytes) {
        out["cutAfterBytes"] = *f.cutAfterBytes;
    }
    if (f.sendBytes) {
        out["sendBytes"] = *f.sendBytes;
    }
    if (f.contentLength) {
        out["contentLength"] = *f.contentLength;
    }
    if (f.flipByte) {
        out["flipByte"] = *f.flipByte;
    }
    return out;
}

}  // namespace

DevBackendServer::DevBackendServer(ServerOptions options)
    : m_options(std::move(options)), m_record(m_options.recordFile), m_commands(m_options.broker) {
    m_server =
        std::make_unique<httplib::SSLServer>(m_options.certFile.c_str(), m_options.keyFile.c_str());
    if (!m_server->is_valid()) {
        throw std::runtime_error("cannot use the certificate " + m_options.certFile.string() +
                                 " with the key " + m_options.keyFile.string());
    }
    installScenario(std::make_shared<const ScenarioData>(
        Scenario::load(m_options.scenarioFile, m_options.filesDirOverride)));
    if (!m_options.uploadDir.empty()) {
        fs::create_directories(m_options.uploadDir);
    }

    m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    m_server->set_payload_max_length(64 * 1024 * 1024);
    m_server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            std::cerr << "talvo-devbackend: request failed: " << what << std::endl;
            res.status = 500;
            res.set_content(R"({"code":500,"message":"internal error"})", "application/json");
        });
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Options(".*", handler);
}

DevBackendServer::~DevBackendServer() {
    stop();
}

int DevBackendServer::bind() {
    int port = m_options.port;
    if (port == 0) {
        port = m_server->bind_to_any_port(m_options.host);
        if (port <= 0) {
            throw std::runtime_error("cannot bind a port on " + m_options.host);
        }
    } else if (!m_server->bind_to_port(m_options.host, port)) {
        throw std::runtime_error("cannot bind " + m_options.host + ":" + std::to_string(port));
    }
    m_origin = m_options.publicOrigin.empty() ? "https://localhost:" + std::to_string(port)
                                              : m_options.publicOrigin;
    while (!m_origin.empty() && m_origin.back() == '/') {
        m_origin.pop_back();
    }
    return port;
}

bool DevBackendServer::serve() {
    return m_server->listen_after_bind();
}

void DevBackendServer::stop() {
    {
        std::lock_guard lock(m_waitMutex);
        m_stopping = true;
    }
    m_waitCondition.notify_all();
    if (m_server) {
        m_server->stop();
    }
}

std::shared_ptr<const ScenarioData> DevBackendServer::scenario() const {
    std::lock_guard lock(m_stateMutex);
    return m_scenario;
}

ExpandContext DevBackendServer::context() const {
    std::lock_guard lock(m_stateMutex);
    return ExpandContext{m_origin, m_anchor, Clock::now()};
}

void DevBackendServer::installScenario(std::shared_ptr<const ScenarioData> data) {
    const auto now = Clock::now();
    for (const auto& preset : data->presetTokens) {
        m_tokens.addPreset(preset.access, false, preset.deviceSystemId,
                           now + std::chrono::seconds(data->accessLifetimeSeconds));
        m_tokens.addPreset(preset.refresh, true, preset.deviceSystemId,
                           now + std::chrono::seconds(data->refreshLifetimeSeconds));
    }
    std::lock_guard lock(m_stateMutex);
    m_anchor = std::chrono::time_point_cast<std::chrono::seconds>(now);
    m_faultCounts.assign(data->faults.size(), 0);
    m_scenario = std::move(data);
}

void DevBackendServer::pause(int milliseconds) {
    std::unique_lock lock(m_waitMutex);
    m_waitCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return m_stopping; });
}

void DevBackendServer::hang(int socketFd, int maxSeconds) {
    std::unique_lock lock(m_waitMutex);
    const uint64_t generation = m_releaseGeneration;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    while (!m_stopping && m_releaseGeneration == generation) {
        if (maxSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        m_waitCondition.wait_for(lock, std::chrono::milliseconds(100));
        if (peerGone(socketFd)) {
            break;
        }
    }
}

void DevBackendServer::releaseWaiting() {
    {
        std::lock_guard lock(m_waitMutex);
        ++m_releaseGeneration;
    }
    m_waitCondition.notify_all();
}

DevBackendServer::Route DevBackendServer::classify(const httplib::Request& req) {
    static const std::regex snapshotPath("^/player/v1/snapshot/(.+)$");
    static const std::regex filePath("^/files/([^/]+)$");
    static const std::regex documentPath("^/([^/_][^/]*)/_doc/([^/]+)$");
    static const std::regex envelopePath("^/api/([^/]+)/envelope/?$");
    struct Fixed {
        const char* path;
        const char* method;
        Kind kind;
        const char* endpoint;
    };
    static const Fixed fixed[] = {
        {"/player/v1/schedules/content-layouts", "GET", Kind::Schedules,
         "schedules/content-layouts"},
        {"/cms/v1/auth/refresh-tokens", "POST", Kind::RefreshTokens, "auth/refresh-tokens"},
        {"/player/v1/company-preference", "GET", Kind::CompanyPreference, "company-preference"},
        {"/player/v1/devices/activate", "POST", Kind::Activate, "devices/activate"},
        {"/player/v1/schedules/schedule-sync", "PATCH", Kind::ScheduleSync,
         "schedules/schedule-sync"},
        {"/player/v1/devices/deviceInfo/", "PATCH", Kind::DeviceInfo, "devices/deviceInfo/"},
        {"/player/v1/devices/updateDeviceStorageInfo", "PATCH", Kind::StorageInfo,
         "devices/updateDeviceStorageInfo"},
    };
    Route route;
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto expect = [&](const char* allowed, Kind kind) {
        if (method == allowed) {
            route.kind = kind;
        } else {
            route.kind = Kind::WrongMethod;
            route.allowed = allowed;
        }
    };
    for (const auto& f : fixed) {
        if (req.path == f.path) {
            route.endpoint = f.endpoint;
            expect(f.method, f.kind);
            return route;
        }
    }
    std::smatch m;
    if (std::regex_match(req.path, m, snapshotPath)) {
        route.endpoint = "snapshot";
        route.argument = m[1];
        expect("PATCH", Kind::Snapshot);
    } else if (std::regex_match(req.path, m, filePath)) {
        route.endpoint = "files";
        route.argument = m[1];
        expect("GET", Kind::File);
    } else if (std::regex_match(req.path, m, envelopePath)) {
        route.endpoint = "crash";
        route.argument = m[1];
        expect("POST", Kind::CrashEnvelope);
    } else if (!startsWith(req.path, kPlayer) && !startsWith(req.path, kCms) &&
               std::regex_match(req.path, m, documentPath)) {
        route.endpoint = "search";
        route.argument = m[1];
        route.argument2 = m[2];
        if (method == "POST" || method == "PUT") {
            route.kind = Kind::SearchDocument;
        } else {
            route.kind = Kind::WrongMethod;
            route.allowed = "POST, PUT";
        }
    }
    return route;
}

Json DevBackendServer::describe(const httplib::Request& req, const Route& route) const {
    Json entry = Json::object();
    entry["time"] = isoUtc(Clock::now());
    entry["method"] = req.method;
    entry["path"] = req.path;
    entry["endpoint"] = route.endpoint;
    Json query = Json::object();
    for (const auto& [name, value] : req.params) {
        query[name] = RequestRecord::isSecretName(name) ? "<present>" : value;
    }
    entry["query"] = query;
    // The query as sent, to show the order of its parameters.
    if (const auto mark = req.target.find('?'); mark != std::string::npos) {
        std::string raw;
        for (const auto& [name, value] : req.params) {
            (void)value;
            if (RequestRecord::isSecretName(name)) {
                raw = "<redacted>";
            }
        }
        entry["rawQuery"] = raw.empty() ? req.target.substr(mark + 1) : raw;
    }
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        headers[name] = RequestRecord::redactHeader(name, value);
    }
    entry["headers"] = headers;
    entry["bodySize"] = req.body.size();
    if (req.is_multipart_form_data()) {
        Json form = Json::object();
        Json files = Json::array();
        for (const auto& [name, part] : req.files) {
            if (part.filename.empty()) {
                form[name] = RequestRecord::isSecretName(name) ? "<present>" : part.content;
            } else {
                Json file = Json::object();
                file["name"] = name;
                file["filename"] = part.filename;
                file["contentType"] = part.content_type;
                file["size"] = part.content.size();
                files.push_back(file);
            }
        }
        entry["form"] = form;
        entry["files"] = files;
    } else if (!req.body.empty()) {
        const std::string type = req.get_header_value("Content-Type");
        if (type.find("json") != std::string::npos) {
            if (auto body = parseJson(req.body)) {
                entry["body"] = RequestRecord::redactJson(*body);
            } else {
                entry["bodyError"] = "not valid JSON";
            }
        }
    }
    return entry;
}

std::optional<FaultSpec> DevBackendServer::takeFault(const ScenarioData& scenario,
                                                     const Route& route,
                                                     const httplib::Request& req) {
    std::lock_guard lock(m_stateMutex);
    if (m_faultCounts.size() != scenario.faults.size()) {
        return std::nullopt;  // the scenario was replaced meanwhile
    }
    std::optional<FaultSpec> chosen;
    for (size_t i = 0; i < scenario.faults.size(); ++i) {
        const FaultSpec& f = scenario.faults[i];
        if (f.endpoint != route.endpoint) {
            continue;
        }
        if (f.file && *f.file != route.argument) {
            continue;
        }
        if (f.page && (!req.has_param("page") || req.get_param_value("page") != *f.page)) {
            continue;
        }
        // Every fault counts the calls it matches, so that faults can take turns.
        const int n = ++m_faultCounts[i];
        if (chosen || n <= f.after || (f.times && n > f.after + *f.times)) {
            continue;
        }
        chosen = f;
    }
    return chosen;
}

void DevBackendServer::handle(const httplib::Request& req, httplib::Response& res) {
    if (startsWith(req.path, "/__admin/")) {
        handleAdmin(req, res);
        return;
    }
    const Route route = classify(req);
    Json entry = describe(req, route);
    const auto current = scenario();
    const int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
    const auto fault = route.kind == Kind::Unknown ? std::nullopt : takeFault(*current, route, req);
    if (fault) {
        entry["fault"] = describeFault(*fault);
        if (fault->delayMs > 0) {
            pause(fault->delayMs);
        }
        if (fault->hang || fault->close) {
            entry["status"] = nullptr;
            m_record.add(std::move(entry));
            if (fault->hang) {
                hang(fd, fault->hangSeconds);
            }
            shutdownSocket(fd);
            return;
        }
    }
    Reply reply;
    if (fault && (fault->status || fault->body)) {
        const int status = fault->status.value_or(200);
        if (fault->body) {
            reply.status = status;
            reply.text = *fault->body;
            reply.contentType = fault->contentType.empty() ? "text/plain" : fault->contentType;
        } else {
            reply = errorReply(status, reasonOf(status));
        }
    } else {
        reply = answer(route, req, *current, entry);
    }
    BodyFaults bodyFaults;
    if (fault) {
        bodyFaults.cutAfterBytes = fault->cutAfterBytes;
        bodyFaults.sendBytes = fault->sendBytes;
        bodyFaults.contentLength = fault->contentLength;
        bodyFaults.flipByte = fault->flipByte;
    }
    entry["status"] = reply.status;
    m_record.add(std::move(entry));
    ReplyWriter::write(reply, bodyFaults, fd, res);
}

std::optional<std::string> DevBackendServer::authenticate(const httplib::Request& req,
                                                          Json& entry) const {
    const std::string header = req.get_header_value("Authorization");
    if (header.size() < 7) {
        return std::nullopt;
    }
    std::string scheme = header.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "bearer ") {
        return std::nullopt;
    }
    auto device = m_tokens.deviceOfAccess(header.substr(7), Clock::now());
    if (device) {
        entry["device"] = *device;
    }
    return device;
}

Reply DevBackendServer::answer(const Route& route, const httplib::Request& req,
                               const ScenarioData& scenario, Json& entry) {
    const auto unauthorized = [] { return errorReply(401, "Please authenticate"); };
    switch (route.kind) {
        case Kind::Unknown:
            return errorReply(404, "Not found");
        case Kind::WrongMethod: {
            Reply reply = errorReply(405, "Method not allowed");
            reply.headers.emplace_back("Allow", route.allowed);
            return reply;
        }
        case Kind::Activate:
            return activate(req, scenario, entry);
        case Kind::RefreshTokens:
            return refreshTokens(req, scenario);
        case Kind::File:
            return file(route.argument, scenario);
        case Kind::SearchDocument:
            return searchDocument(req, route, scenario, entry);
        case Kind::CrashEnvelope:
            return crashEnvelope(req, route, scenario, entry);
        default:
            break;
    }
    const auto device = authenticate(req, entry);
    if (!device) {
        return unauthorized();
    }
    switch (route.kind) {
        case Kind::Schedules:
            return schedules(req, scenario, *device);
        case Kind::CompanyPreference:
            return jsonReply(200, Scenario::expandCompanyPreference(scenario, context()));
        case Kind::ScheduleSync:
            return scheduleSync(req, *device);
        case Kind::DeviceInfo:
            return deviceReport(req, *device, false);
        case Kind::StorageInfo:
            return deviceReport(req, *device, true);
        case Kind::Snapshot:
            return snapshot(req, route.argument, *device, entry);
        default:
            return errorReply(404, "Not found");
    }
}

Reply DevBackendServer::schedules(const httplib::Request& req, const ScenarioData& scenario,
                                  const std::string& device) {
    const auto param = [&](const char* name, const char* fallback) {
        return req.has_param(name) ? req.get_param_value(name) : std::string(fallback);
    };
    const auto days = parseNumber(param("nextNDays", "2"), 0, 3650);
    const auto page = parseNumber(param("page", "1"), 1, 1000000);
    const auto askedLimit = parseNumber(param("limit", "10"), 1, 1000);
    if (!days || !page || !askedLimit) {
        return errorReply(400, "nextNDays, page and limit must be positive whole numbers");
    }
    const int64_t limit = scenario.pageSize ? *scenario.pageSize : *askedLimit;
    const ExpandContext ctx = context();
    std::string deviceId;
    for (const auto& d : scenario.devices) {
        if (d.systemId == device) {
            deviceId = d.id;
        }
    }
    std::vector<const ScheduleSpec*> listed;
    for (const auto& spec : scenario.schedules) {
        if (!spec.devices.empty() &&
            std::find_if(spec.devices.begin(), spec.devices.end(), [&](const std::string& d) {
                return d == device || (!deviceId.empty() && d == deviceId);
            }) == spec.devices.end()) {
            continue;
        }
        if (scenario.filterByDays) {
            const auto start = Scenario::startOf(spec, ctx);
            const auto end = Scenario::endOf(spec, ctx);
            if ((end && *end <= ctx.now) ||
                (start && *start > ctx.now + std::chrono::hours(24 * *days))) {
                continue;
            }
        }
        listed.push_back(&spec);
    }
    const auto total = static_cast<int64_t>(listed.size());
    const int64_t pages = (total + limit - 1) / limit;
    Json results = Json::array();
    Json nonSync = Json::array();
    std::set<std::string> confirmed;
    {
        std::lock_guard lock(m_stateMutex);
        confirmed = m_devices[device].confirmed;
    }
    for (int64_t i = (*page - 1) * limit; i < std::min(total, *page * limit); ++i) {
        const ScheduleSpec& spec = *listed[static_cast<size_t>(i)];
        results.push_back(Scenario::expandSchedule(scenario, spec, ctx));
        const std::string id = Scenario::scheduleIdOf(spec);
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

Reply DevBackendServer::refreshTokens(const httplib::Request& req, const ScenarioData& scenario) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object() || !body->contains("refreshToken") ||
        !(*body)["refreshToken"].is_string()) {
        return errorReply(400, "\"refreshToken\" is required");
    }
    if (scenario.refuseRefresh) {
        return errorReply(401, "Please authenticate");
    }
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
    const std::string hash = RequestRecord::hashOf(systemId).substr(7);
    Json device = Json::object();
    device["_id"] = spec != nullptr && !spec->id.empty() ? spec->id : "device-" + hash;
    device["device_system_id"] = systemId;
    device["name"] =
        spec != nullptr && !spec->name.empty() ? spec->name : "Device " + systemId.substr(0, 8);
    device["status"] = spec != nullptr ? spec->status : "ACTIVE";
    device["is_activate"] = true;
    device["company"] = spec != nullptr ? spec->company : scenario.company;
    device["player_app_version"] = spec != nullptr ? spec->playerAppVersion : "";
    return device;
}

Reply DevBackendServer::activate(const httplib::Request& req, const ScenarioData& scenario,
                                 Json& entry) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object() || !body->contains("device_system_id") ||
        !(*body)["device_system_id"].is_string() ||
        (*body)["device_system_id"].get<std::string>().empty()) {
        return errorReply(400, "\"device_system_id\" is required");
    }
    const std::string systemId = (*body)["device_system_id"].get<std::string>();
    entry["device"] = systemId;
    bool activated = false;
    {
        std::lock_guard lock(m_stateMutex);
        DeviceState& state = m_devices[systemId];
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
        activated = state.activated;
    }
    if (!activated) {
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

Reply DevBackendServer::deviceReport(const httplib::Request& req, const std::string& device,
                                     bool storage) {
    const auto body = parseJson(req.body);
    if (!body || !body->is_object()) {
        return errorReply(400, "a JSON object is required");
    }
    if (storage) {
        for (const char* key :
             {"device_used_storage", "device_total_storage", "device_available_storage"}) {
            if (!body->contains(key)) {
                return errorReply(400, std::string("\"") + key + "\" is required");
            }
        }
    }
    std::lock_guard lock(m_stateMutex);
    DeviceState& state = m_devices[device];
    (storage ? state.lastStorage : state.lastDeviceInfo) = *body;
    Json out = Json::object();
    out["message"] = storage ? "Storage info updated" : "Device info updated";
    return jsonReply(200, out);
}

Reply DevBackendServer::snapshot(const httplib::Request& req, const std::string& requestId,
                                 const std::string& device, Json& entry) {
    if (!req.is_multipart_form_data() || !req.has_file("snapshot_image")) {
        return errorReply(400, "a multipart form with the file part \"snapshot_image\" is needed");
    }
    const auto image = req.get_file_value("snapshot_image");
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
        std::lock_guard lock(m_stateMutex);
        n = ++m_uploadCount;
    }
    const fs::path target =
        m_options.uploadDir / ("snapshot-" + sanitize(requestId, 64) + "-" + std::to_string(n) +
                               "." + (extension.empty() ? "png" : extension));
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(image.content.data(), static_cast<std::streamsize>(image.content.size()));
        if (!out) {
            return errorReply(500, "cannot store the upload");
        }
    }
    entry["savedAs"] = target.string();
    Json upload = Json::object();
    upload["requestId"] = requestId;
    upload["device"] = req.get_file_value("device").content;
    upload["uploadedBy"] = device;
    upload["filename"] = image.filename;
    upload["contentType"] = image.content_type;
    upload["size"] = image.content.size();
    upload["path"] = target.string();
    {
        std::lock_guard lock(m_stateMutex);
        m_uploads.push_back(upload);
    }
    Json out = Json::object();
    out["message"] = "Snapshot uploaded";
    return jsonReply(200, out);
}

Reply DevBackendServer::file(const std::string& name, const ScenarioData& scenario) {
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
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return errorReply(404, "Not found");
    }
    reply.filePath = path.string();
    return reply;
}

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
        const std::string user = credentials->substr(0, colon);
        entry["authUser"] = user;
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
    out["result"] = version == 1 ? "created" : "updated";
    out["_shards"] = Json{{"total", 1}, {"successful", 1}, {"failed", 0}};
    out["_seq_no"] = version - 1;
    out["_primary_term"] = 1;
    return jsonReply(version == 1 ? 201 : 200, out);
}

Reply DevBackendServer::crashEnvelope(const httplib::Request& req, const Route& route,
                                      const ScenarioData& scenario, Json& entry) {
    const std::string& body = req.body;
    // An envelope is a header line, then items: a header line and a payload each. A payload
    // runs for the header's "length" bytes or, without one, to the end of its line.
    size_t pos = body.find('\n');
    const auto header = parseJson(body.substr(0, pos));
    if (!header || !header->is_object()) {
        return errorReply(400, "the envelope header is not a JSON object");
    }
    Json itemTypes = Json::array();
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
            pos = body.find('\n', end + 1);
        }
    }
    if (scenario.crashPublicKey) {
        const std::string key = "sentry_key=" + *scenario.crashPublicKey;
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
            since = parseNumber(req.get_param_value("since"), 0, INT64_MAX / 10).value_or(0);
        }
        send(200, m_record.list(req.has_param("endpoint") ? req.get_param_value("endpoint") : "",
                                since));
    } else if (post && what == "reset") {
        m_record.clear();
        {
            std::lock_guard lock(m_stateMutex);
            std::fill(m_faultCounts.begin(), m_faultCounts.end(), 0);
            m_replacedFiles.clear();
        }
        releaseWaiting();
        send(200, Json{{"reset", true}});
    } else if ((post || req.method == "DELETE") && what == "file") {
        // Replaces (POST, the body being the new bytes) a file served under /files/, or brings
        // back the folder's own (DELETE): a re-upload at the content-management system.
        static const std::regex plainName("^[A-Za-z0-9][A-Za-z0-9._-]*$");
        const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
        if (!std::regex_match(name, plainName)) {
            send(400, Json{{"error", "name must be a plain file name"}});
            return;
        }
        std::lock_guard lock(m_stateMutex);
        if (post) {
            m_replacedFiles[name] = req.body;
        } else {
            m_replacedFiles.erase(name);
        }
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
            m_devices[id].activated = true;
            activated.push_back(id);
        } else {
            for (auto& [id, state] : m_devices) {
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
        m_tokens.expire(kind != "refresh", kind != "access", Clock::now());
        send(200, Json{{"expired", kind}});
    } else if (post && what == "scenario") {
        const auto body = parseJson(req.body);
        if (!body) {
            send(400, Json{{"error", "the body is not valid JSON"}});
            return;
        }
        try {
            auto data = std::make_shared<const ScenarioData>(
                Scenario::parse(*body, fs::absolute(m_options.scenarioFile).parent_path(),
                                m_options.filesDirOverride));
            installScenario(std::move(data));
            releaseWaiting();
            send(200, Json{{"scenario", "replaced"}});
        } catch (const ScenarioError& e) {
            send(400, Json{{"error", e.what()}});
        }
    } else if (get && what == "state") {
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
        publishCommand(req, res);
    } else if (post && what == "outage-update") {
        updateDuringOutage(req, res);
    } else if (get && what == "documents") {
        std::lock_guard lock(m_stateMutex);
        Json out = Json::array();
        for (const auto& doc : m_documents) {
            if (!req.has_param("index") || doc["index"] == req.get_param_value("index")) {
                out.push_back(doc);
            }
        }
        send(200, out);
    } else {
        send(404, Json{{"error", "unknown admin request " + req.method + " " + req.path}});
    }
}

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
        topics.push_back("device/" + deviceJson(id, scenario)["_id"].get<std::string>());
    }
    return topics;
}

void DevBackendServer::publishCommand(const httplib::Request& req, httplib::Response& res) {
    const std::string topic = req.has_param("topic") ? req.get_param_value("topic") : "";
    if (topic.empty()) {
        res.status = 400;
        res.set_content(Json{{"error", "topic is required"}}.dump(), "application/json");
        return;
    }
    const std::string error = m_commands.publish(topic, req.body);
    res.status = error.empty() ? 200 : (m_commands.configured() ? 502 : 503);
    res.set_content((error.empty() ? Json{{"published", topic}} : Json{{"error", error}}).dump(),
                    "application/json");
}

void DevBackendServer::updateDuringOutage(const httplib::Request& req, httplib::Response& res) {
    const auto send = [&res](int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    const auto param = [&](const char* name, const std::string& fallback) {
        return req.has_param(name) ? req.get_param_value(name) : fallback;
    };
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
        spec =
            Scenario::parse(Json{{"schedules", Json::array({compact})}},
                            fs::absolute(m_options.scenarioFile).parent_path(), current->filesDir)
                .schedules.front();
    } catch (const ScenarioError& e) {
        send(400, Json{{"error", e.what()}});
        return;
    }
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
        auto changed = std::make_shared<ScenarioData>(*m_scenario);
        changed->faults.insert(changed->faults.begin(), fault);
        if (fault.page) {
            changed->pageSize = 1;
        }
        m_faultCounts.insert(m_faultCounts.begin(), 0);
        m_scenario = std::move(changed);
    }

    // The command goes once the player has met the outage (its next fetch cycle).
    const int waitSeconds =
        static_cast<int>(parseNumber(param("waitSeconds", "330"), 0, 3600).value_or(330));
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    const auto outageMet = [this, &fault] {
        std::lock_guard lock(m_stateMutex);
        return !m_scenario->faults.empty() && m_scenario->faults.front().page == fault.page &&
               !m_faultCounts.empty() && m_faultCounts.front() > 0;
    };
    while (!outageMet()) {
        if (Clock::now() >= deadline) {
            send(504, Json{{"error", "no schedule list request met the outage in time; it stays"}});
            return;
        }
        pause(200);
    }
    pause(1000);  // the player's failure handling first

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
    send(errors.empty() ? 200 : 502, out);
}

}  // namespace talvo::devbackend
