#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "time_text.h"

namespace talvo::devbackend {

using Json = nlohmann::ordered_json;

// A scenario that cannot be used; the message names the offending key.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A start or end time: relative to the moment the scenario was loaded, or an absolute text.
struct TimeSpec {
    std::optional<std::chrono::seconds> offset;
    std::string absolute;
};

struct ItemSpec {
    std::string file;  // content file served under /files/ (file items)
    std::string url;   // address of a web item
    std::string type;  // "file_type"; derived from the file name when empty
    std::string id;
    std::string name;
    int64_t duration = 10;
    std::optional<int64_t> fileSize;  // announced size instead of the real one
    Json extra = Json::object();      // further server keys, copied as they stand
};

struct PartitionSpec {
    std::string id;
    std::vector<ItemSpec> items;
};

struct ScheduleSpec {
    Json full;  // a complete schedule record, served as it stands (strings may hold ${BASE})
    std::string id;
    std::string name;
    std::string recordId;
    std::string timeZone = "UTC";
    std::string status = "ACTIVE";
    TimeSpec start;
    TimeSpec end;
    bool special = false;
    bool cancelled = false;
    bool confirmed = false;
    Json sync;  // "syncConcept", null when absent
    Json grid;  // "grid_layout", generated from the partitions when null
    std::vector<PartitionSpec> partitions;
    std::vector<std::string> devices;  // device system ids or ids; empty: every device
};

struct DeviceSpec {
    std::string systemId;
    std::string id;
    std::string name;
    std::string company;
    std::string status = "ACTIVE";
    std::string playerAppVersion;
    bool activated = false;
    int activateAfterPolls = 0;  // 0: only when activated by hand
};

struct TokenPreset {
    std::string access;
    std::string refresh;
    std::string deviceSystemId;
};

struct FaultSpec {
    std::string endpoint;
    std::optional<std::string> file;
    std::optional<std::string> page;
    int after = 0;
    std::optional<int> times;
    std::optional<int> status;
    int delayMs = 0;
    bool hang = false;
    int hangSeconds = 0;  // 0: until released, stopped or the client goes away
    bool close = false;
    std::optional<std::string> body;
    std::string contentType;
    std::optional<int64_t> cutAfterBytes;
    std::optional<int64_t> sendBytes;
    std::optional<int64_t> contentLength;
    std::optional<int64_t> flipByte;
};

// Everything a scenario file says, checked when it is read.
struct ScenarioData {
    std::string company = "demo-company";
    std::optional<int> pageSize;
    bool filterByDays = true;
    bool activateAnyDevice = false;
    int anyDeviceAfterPolls = 1;
    int pendingStatus = 404;
    std::vector<DeviceSpec> devices;
    int64_t accessLifetimeSeconds = 86400;
    int64_t refreshLifetimeSeconds = 30 * 86400;
    bool refuseRefresh = false;
    bool singleUseRefresh = false;
    std::vector<TokenPreset> presetTokens;
    Json companyPreference;  // {"file": ...} or {"signedUrl": ...}; null: no image
    Json softwareUpdate;     // compact or complete; null: none offered
    std::vector<ScheduleSpec> schedules;
    std::optional<std::string> searchUser;
    std::optional<std::string> searchPassword;
    std::optional<std::string> crashPublicKey;
    std::vector<FaultSpec> faults;
    std::filesystem::path filesDir;  // empty: no content files
};

// What the expansion of compact records needs at answer time.
struct ExpandContext {
    std::string origin;  // "https://localhost:8443"
    TimePoint anchor;    // relative times count from here
    TimePoint now;
};

class Scenario {
  public:
    // Reads and checks a scenario. Relative "filesDir" values count from `baseDir`;
    // `filesDirOverride`, when not empty, replaces the scenario's own.
    static ScenarioData parse(const Json& document, const std::filesystem::path& baseDir,
                              const std::filesystem::path& filesDirOverride);
    static ScenarioData load(const std::filesystem::path& file,
                             const std::filesystem::path& filesDirOverride);

    // The schedule records as the schedule list serves them.
    static Json expandSchedule(const ScenarioData& data, const ScheduleSpec& spec,
                               const ExpandContext& context);
    static Json expandSoftwareUpdate(const ScenarioData& data, const ExpandContext& context);
    static Json expandCompanyPreference(const ScenarioData& data, const ExpandContext& context);

    // Start and end instants of a schedule, when they can be read.
    static std::optional<TimePoint> startOf(const ScheduleSpec& spec, const ExpandContext& context);
    static std::optional<TimePoint> endOf(const ScheduleSpec& spec, const ExpandContext& context);
    static std::string scheduleIdOf(const ScheduleSpec& spec);

    // Replaces every "${BASE}" in the strings of `value` by the origin.
    static Json substituteBase(const Json& value, const std::string& origin);

    static std::string mimeTypeOf(const std::string& fileName);
};

}  // namespace talvo::devbackend
