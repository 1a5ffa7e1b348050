#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_sender.h"
#include "reply_writer.h"
#include "request_record.h"
#include "scenario.h"
#include "token_store.h"

namespace talvo::devbackend {

struct ServerOptions {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    std::string host = "127.0.0.1";
    int port = 0;
    std::filesystem::path scenarioFile;
    std::filesystem::path filesDirOverride;
    std::filesystem::path recordFile;
    std::filesystem::path uploadDir;
    std::string publicOrigin;  // empty: https://localhost:<port>
    int threads = 32;          // requests served at once
    BrokerOptions broker;      // where remote commands go; no host: none can be sent
};

// The development backend: the player and content-management interfaces, content files, the
// search cluster's document endpoint and the crash-report endpoint, served over HTTPS from a
// scenario, with faults on demand, a record of every request and an admin interface.
// dev_backend_server.cpp routes each request, applies faults and records it; the answers are in
// player_routes.cpp (player and content-management interfaces, content files), service_routes.cpp
// (search cluster, crash reports) and admin_routes.cpp.
class DevBackendServer {
  public:
    explicit DevBackendServer(ServerOptions options);
    ~DevBackendServer();
    DevBackendServer(const DevBackendServer&) = delete;
    DevBackendServer& operator=(const DevBackendServer&) = delete;

    // Binds the port; gives the port bound. Throws on failure.
    int bind();
    // Serves until stop(); blocks.
    bool serve();
    // Ends serving; safe from any thread.
    void stop();

    const std::string& origin() const { return m_origin; }

  private:
    enum class Kind {
        Unknown,
        Schedules,
        RefreshTokens,
        CompanyPreference,
        Activate,
        ScheduleSync,
        DeviceInfo,
        StorageInfo,
        Snapshot,
        File,
        SearchDocument,
        CrashEnvelope,
        WrongMethod,
    };

    struct Route {
        Kind kind = Kind::Unknown;
        std::string endpoint = "unknown";
        std::string argument;   // snapshot request id, file name, project id or index
        std::string argument2;  // document id
        std::string allowed;    // methods for a known path asked with another method
    };

    struct DeviceState {
        int polls = 0;
        bool activated = false;
        std::set<std::string> confirmed;
        Json lastDeviceInfo;
        Json lastStorage;
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    void handleAdmin(const httplib::Request& req, httplib::Response& res);

    static Route classify(const httplib::Request& req);
    Json describe(const httplib::Request& req, const Route& route) const;
    std::optional<FaultSpec> takeFault(const ScenarioData& scenario, const Route& route,
                                       const httplib::Request& req);
    Reply answer(const Route& route, const httplib::Request& req, const ScenarioData& scenario,
                 Json& entry);

    Reply schedules(const httplib::Request& req, const ScenarioData& scenario,
                    const std::string& device);
    Reply refreshTokens(const httplib::Request& req, const ScenarioData& scenario);
    Reply activate(const httplib::Request& req, const ScenarioData& scenario, Json& entry);
    Reply scheduleSync(const httplib::Request& req, const std::string& device);
    Reply deviceReport(const httplib::Request& req, const std::string& device, bool storage);
    Reply snapshot(const httplib::Request& req, const std::string& requestId,
                   const std::string& device, Json& entry);
    Reply file(const std::string& name, const ScenarioData& scenario);
    Reply searchDocument(const httplib::Request& req, const Route& route,
                         const ScenarioData& scenario, Json& entry);
    Reply crashEnvelope(const httplib::Request& req, const Route& route,
                        const ScenarioData& scenario, Json& entry);

    std::optional<std::string> authenticate(const httplib::Request& req, Json& entry) const;
    Json tokensJson(const TokenStore::Pair& pair) const;
    Json deviceJson(const std::string& systemId, const ScenarioData& scenario) const;

    std::shared_ptr<const ScenarioData> scenario() const;
    ExpandContext context() const;
    void installScenario(std::shared_ptr<const ScenarioData> data);

    // Admin requests that send remote commands.
    void publishCommand(const httplib::Request& req, httplib::Response& res, bool everyDevice);
    void updateDuringOutage(const httplib::Request& req, httplib::Response& res);
    // The command topics ("device/" + id) of the activated devices.
    std::vector<std::string> activatedDeviceTopics(const ScenarioData& scenario) const;
    TimePoint unavailableUntil() const;

    void pause(int milliseconds);
    void hang(int socketFd, int maxSeconds);
    void releaseWaiting();

    ServerOptions m_options;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::string m_origin;
    RequestRecord m_record;
    TokenStore m_tokens;
    CommandSender m_commands;

    mutable std::mutex m_stateMutex;
    std::shared_ptr<const ScenarioData> m_scenario;
    TimePoint m_anchor;
    TimePoint m_unavailableUntil{};  // every call but the admin interface's answers 503 until then
    std::vector<int> m_faultCounts;
    std::map<std::string, DeviceState> m_devices;
    Json m_documents = Json::array();
    Json m_crashReports = Json::array();
    Json m_uploads = Json::array();
    std::map<std::string, int> m_documentVersions;
    std::map<std::string, std::string> m_replacedFiles;  // served instead of the folder's file
    int64_t m_uploadCount = 0;

    std::mutex m_waitMutex;
    std::condition_variable m_waitCondition;
    uint64_t m_releaseGeneration = 0;
    bool m_stopping = false;
};

}  // namespace talvo::devbackend
