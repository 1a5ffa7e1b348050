/*
 * Takes each HTTPS request from sorting by path to the recorded reply. All methods reach handle(),
 * which passes admin paths on at once; other requests are classified, described for the record,
 * checked against the current outage, matched with a fault, answered, recorded and written. The
 * scenario is an immutable object behind a shared pointer, swapped under m_stateMutex together
 * with its fault counters, so a request keeps the one it started with. Deliberate delays and hangs
 * wait on a separate mutex and condition, which stop() signals. The calls go constructor, bind(),
 * then serve(), because bind() settles the origin that requests read.
 */
#include "dev_backend_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <regex>

#include "server_support.h"

namespace talvo::devbackend {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr const char* kPlayer = "/player/v1/";
constexpr const char* kCms = "/cms/v1/";

// Text for replies that carry no body of their own: the outage and faults that set just a status.
// A status not listed still gets a text, so 418 gives "Status 418".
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

// Asks without blocking whether the other side has closed, even if only its sending half. A
// negative descriptor counts as gone, so a hang without a socket to watch ends at its first check.
bool peerGone(int fd) {
    if (fd < 0) {
        return true;
    }
    pollfd p{};
    p.fd = fd;
    // Only POLLRDHUP has to be requested; poll reports the other three flags unasked. POLLIN is
    // left out, so unread data from a live peer doesn't make poll return.
    p.events = POLLRDHUP;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Shuts the connection down but leaves the descriptor open. The HTTP library owns and closes it;
// closing it here could let the number be reused by another connection before the library closes
// it again.
void shutdownSocket(int fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

// Writes only the settings in effect, to keep record entries short. An optional value of 0 still
// appears, whereas a delay of 0 does not, and a replacement body is noted as present without its
// text.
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

// m_record and m_commands read m_options, not the parameter, which has been moved from by then.
// This relies on m_options being declared before both in the class.
DevBackendServer::DevBackendServer(ServerOptions options)
    : m_options(std::move(options)), m_record(m_options.recordFile), m_commands(m_options.broker) {
    m_server =
        std::make_unique<httplib::SSLServer>(m_options.certFile.c_str(), m_options.keyFile.c_str());
    // The library's constructor doesn't throw on a bad certificate or key, so the failure has to
    // be asked for here.
    if (!m_server->is_valid()) {
        throw std::runtime_error("cannot use the certificate " + m_options.certFile.string() +
                                 " with the key " + m_options.keyFile.string());
    }
    installScenario(std::make_shared<const ScenarioData>(
        Scenario::load(m_options.scenarioFile, m_options.filesDirOverride)));
    if (!m_options.uploadDir.empty()) {
        fs::create_directories(m_options.uploadDir);
    }

    // The library calls this when it starts listening and takes ownership of the pool. A request
    // held in pause() or hang() occupies one of these threads for its whole wait.
    m_server->new_task_queue = [threads = m_options.threads] {
        return new httplib::ThreadPool(static_cast<size_t>(threads));
    };
    // 64 MiB, or 67,108,864 bytes; the library refuses larger bodies itself, so they don't reach
    // handle().
    m_server->set_payload_max_length(64 * 1024 * 1024);
    // Receives what a handler throws. The client gets a fixed JSON text, and the reason goes to
    // stderr only.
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
    // One catch-all handler per method sends unknown paths through handle() too, so they are
    // recorded and get its 404. HEAD requests arrive through the Get handler.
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

// Must finish before serve(), since requests read m_origin while bind() writes it without a lock.
// With port 0 the system picks a port, and the default origin needs that number.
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
    // Paths that start with a slash are appended to the origin, so every trailing slash is dropped
    // to avoid doubling it.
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
        // The flag is set under the mutex the waiters hold while testing it, so a thread about to
        // sleep can't miss the wake-up. Waiters are released before the server is stopped because
        // serve() returns only once its workers have finished.
        std::lock_guard lock(m_waitMutex);
        m_stopping = true;
    }
    m_waitCondition.notify_all();
    if (m_server) {
        m_server->stop();
    }
}

// Copies the pointer under the lock; the copy keeps the old scenario alive for a request that is
// still using it when another is installed.
std::shared_ptr<const ScenarioData> DevBackendServer::scenario() const {
    std::lock_guard lock(m_stateMutex);
    return m_scenario;
}

ExpandContext DevBackendServer::context() const {
    std::lock_guard lock(m_stateMutex);
    return ExpandContext{m_origin, m_anchor, Clock::now()};
}

// Expects a non-null scenario. Token lifetimes run from installation, not from first use: with
// 3600 seconds, a preset access token expires an hour after this call.
void DevBackendServer::installScenario(std::shared_ptr<const ScenarioData> data) {
    const auto now = Clock::now();
    for (const auto& preset : data->presetTokens) {
        m_tokens.addPreset(preset.access, false, preset.deviceSystemId,
                           now + std::chrono::seconds(data->accessLifetimeSeconds));
        m_tokens.addPreset(preset.refresh, true, preset.deviceSystemId,
                           now + std::chrono::seconds(data->refreshLifetimeSeconds));
    }
    // Anchor, counters and scenario change under one lock, so takeFault() finds a counter for each
    // fault. Counting restarts at zero, and the pointer is moved last because the lines above
    // still read it.
    std::lock_guard lock(m_stateMutex);
    m_anchor = std::chrono::time_point_cast<std::chrono::seconds>(now);
    m_faultCounts.assign(data->faults.size(), 0);
    m_scenario = std::move(data);
}

// Ends early only on stop(). releaseWaiting() wakes it as well, but the condition doesn't look at
// the generation, so the delay carries on.
void DevBackendServer::pause(int milliseconds) {
    std::unique_lock lock(m_waitMutex);
    m_waitCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return m_stopping; });
}

// Holds the request until stop(), a release, the time limit or the peer's departure, whichever is
// first. A limit of 0 means none.
void DevBackendServer::hang(int socketFd, int maxSeconds) {
    std::unique_lock lock(m_waitMutex);
    // Remembering the generation on entry lets one release free all requests hanging at that
    // moment, while one that starts to hang later waits for the next release.
    const uint64_t generation = m_releaseGeneration;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    while (!m_stopping && m_releaseGeneration == generation) {
        if (maxSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // Nothing signals the condition when a client disconnects, so the wait wakes every 100 ms
        // to look at the socket. The mutex is free while it sleeps, which lets releases and stop()
        // through.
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
    // The index can't start with an underscore: "/films/_doc/42" gives argument "films" and
    // argument2 "42", while "/_all/_doc/42" doesn't match.
    static const std::regex documentPath("^/([^/_][^/]*)/_doc/([^/]+)$");
    static const std::regex envelopePath("^/api/([^/]+)/envelope/?$");
    struct Fixed {
        const char* path;
        const char* method;
        Kind kind;
        const char* endpoint;
    };
    // Compared exactly and before the patterns, so the trailing slash of "devices/deviceInfo/" is
    // part of the path and a request without it is not found here.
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
    // The endpoint is set even when the method is wrong, so faults for that endpoint also match
    // and count such calls.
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

// Builds the record entry before anything can go wrong with the request; handle() and answer() add
// the fault, device and status later. A repeated query parameter keeps only its last value here,
// while rawQuery shows them all.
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
        // One secret name hides the whole raw query, since the text isn't taken apart to cut out a
        // single value.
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
        // The library adds these four to the headers itself; the client didn't send them.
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
            // A part without a file name is a plain form field and recorded by value; for an
            // uploaded file only its description and size are kept.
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

// Picks the first fault in scenario order that fits the endpoint, file and page and whose turn it
// is. It returns a copy, so the caller needs no lock afterwards.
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
        // With after = 1 and times = 2, call 1 passes, calls 2 and 3 get the fault, and call 4
        // passes again; without times, every call from the second on gets it. Counting goes on
        // after a choice, so a later fault with after = 1 takes call 2 once an earlier one with
        // times = 1 has taken call 1.
        if (chosen || n <= f.after || (f.times && n > f.after + *f.times)) {
            continue;
        }
        chosen = f;
    }
    return chosen;
}

void DevBackendServer::handle(const httplib::Request& req, httplib::Response& res) {
    // Admin requests leave before the outage check and the faults, so the admin interface still
    // answers while everything else gets 503.
    if (startsWith(req.path, "/__admin/")) {
        handleAdmin(req, res);
        return;
    }
    const Route route = classify(req);
    Json entry = describe(req, route);
    const auto current = scenario();
    const int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
    // Checked before takeFault(), so calls during an outage don't use up a fault's turns.
    if (Clock::now() < unavailableUntil()) {
        entry["fault"] = "unavailable";
        const Reply reply = errorReply(503, reasonOf(503));
        entry["status"] = reply.status;
        m_record.add(std::move(entry));
        ReplyWriter::write(reply, BodyFaults{}, fd, res);
        return;
    }
    const auto fault = route.kind == Kind::Unknown ? std::nullopt : takeFault(*current, route, req);
    if (fault) {
        entry["fault"] = describeFault(*fault);
        if (fault->delayMs > 0) {
            pause(fault->delayMs);
        }
        // No reply is sent, hence the null status. The entry is recorded before the hang, so it
        // can be seen while the client is still waiting.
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
    // Such a fault replaces answer() altogether, so the request changes no device state. A body
    // without a status is sent with 200; a status without a body gets an error reply. Faults that
    // only delay or damage the body still run answer().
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
    // Recorded before the reply is written, and after answer(), which may have added to the entry.
    // The entry is moved away here and must not be used below.
    entry["status"] = reply.status;
    m_record.add(std::move(entry));
    ReplyWriter::write(reply, bodyFaults, fd, res);
}

// Gives the device that owns a currently valid access token, or nothing, and notes the device in
// the record entry.
std::optional<std::string> DevBackendServer::authenticate(const httplib::Request& req,
                                                          Json& entry) const {
    const std::string header = req.get_header_value("Authorization");
    // Seven is the length of "bearer " with its space: "Bearer abc" yields the scheme "bearer "
    // after lowering and the token "abc".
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
    // The kinds in this first switch are answered without a bearer check here. Any other kind
    // falls through to authenticate(), so a new one needs a valid token unless it is added above
    // that call, and gives 404 until the second switch lists it.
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
            // Expanded anew for each request, because the context carries the current time.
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

}  // namespace talvo::devbackend
