/*
 * Reads a scenario document into ScenarioData and later turns its parts into the JSON that clients
 * receive. parse() does the strict part: ObjectReader checks types and unknown keys, named files
 * must exist, and the first problem throws a ScenarioError with the path to it. Times stay
 * relative and addresses stay open in the parsed data; the expand functions fill them in from the
 * ExpandContext on each call. Schedules and software updates can also be given as complete
 * records, which skip most checks and pass through with just the base address substituted.
 */
#include "scenario.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace talvo::devbackend {

namespace {

namespace fs = std::filesystem;

// Built once, on first use, since compiling a regex is costly and each named file needs it.
const std::regex& fileNamePattern() {
    static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
    return pattern;
}

// Reads the keys of one JSON object and reports every key that nobody asked for.
class ObjectReader {
  public:
    // Keeps a reference to the value, so the JSON document must outlive the reader. The path is
    // the prefix of its error messages, such as "scenario.devices[0]".
    ObjectReader(const Json& value, std::string path) : m_value(value), m_path(std::move(path)) {
        if (!m_value.is_object()) {
            throw ScenarioError(m_path + ": must be a JSON object");
        }
    }

    const std::string& path() const { return m_path; }
    std::string at(const std::string& key) const { return m_path + "." + key; }

    // The other getters go through here. It marks the key as known even when it is missing, and
    // treats null like a missing key, so both lead to the caller's default.
    const Json* raw(const std::string& key) {
        m_used.insert(key);
        const auto it = m_value.find(key);
        if (it == m_value.end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> text(const std::string& key) {
        const Json* v = raw(key);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_string()) {
            throw ScenarioError(at(key) + ": must be a text");
        }
        return v->get<std::string>();
    }

    // An absent key skips the range check and gives nullopt. A number written as 2.0 is a
    // floating-point value in JSON and is refused.
    std::optional<int64_t> integer(const std::string& key, int64_t min = INT64_MIN,
                                   int64_t max = INT64_MAX) {
        const Json* v = raw(key);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_number_integer()) {
            throw ScenarioError(at(key) + ": must be a whole number");
        }
        const int64_t n = v->get<int64_t>();
        if (n < min || n > max) {
            throw ScenarioError(at(key) + ": out of range");
        }
        return n;
    }

    std::optional<bool> boolean(const std::string& key) {
        const Json* v = raw(key);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_boolean()) {
            throw ScenarioError(at(key) + ": must be true or false");
        }
        return v->get<bool>();
    }

    // Gives null for an absent list, so callers must test the pointer before they iterate.
    const Json* array(const std::string& key) {
        const Json* v = raw(key);
        if (v != nullptr && !v->is_array()) {
            throw ScenarioError(at(key) + ": must be a list");
        }
        return v;
    }

    // The keys nobody asked for, in their order.
    Json rest() const {
        // Depends on what was read so far: a key asked for after this call would still appear in
        // the result.
        Json out = Json::object();
        for (auto it = m_value.begin(); it != m_value.end(); ++it) {
            if (m_used.count(it.key()) == 0) {
                out[it.key()] = it.value();
            }
        }
        return out;
    }

    // Call it after the last read, otherwise a valid key that has not been read yet is reported as
    // unknown. This is how a misspelt key is found instead of being ignored.
    void finish() const {
        for (auto it = m_value.begin(); it != m_value.end(); ++it) {
            if (m_used.count(it.key()) == 0) {
                throw ScenarioError(m_path + ": unknown key \"" + it.key() + "\"");
            }
        }
    }

  private:
    const Json& m_value;
    std::string m_path;
    std::set<std::string> m_used;
};

// Gives a TimeSpec with either an offset or an absolute text. The number 3600 and the text "+1h"
// both end as an offset of one hour; an absent value takes the fallback.
TimeSpec readTime(const Json* value, const std::string& path, const char* fallback) {
    TimeSpec spec;
    if (value == nullptr) {
        spec.offset = parseRelativeTime(fallback);
        return spec;
    }
    if (value->is_number_integer()) {
        spec.offset = std::chrono::seconds(value->get<int64_t>());
        return spec;
    }
    if (!value->is_string()) {
        throw ScenarioError(path + ": must be a relative time (\"+1h\"), seconds or a date-time");
    }
    const auto text = value->get<std::string>();
    // The relative form is tried first. An absolute time is parsed only to check it and is kept as
    // text, so textAt() can give it back exactly as written.
    if (auto offset = parseRelativeTime(text)) {
        spec.offset = offset;
    } else if (parseIsoTime(text)) {
        spec.absolute = text;
    } else {
        throw ScenarioError(path + ": cannot read \"" + text +
                            "\" as a relative time or date-time");
    }
    return spec;
}

// Expects null or a list, as ObjectReader::array() gives it; a single entry that isn't text
// refuses the whole list.
std::vector<std::string> readTexts(const Json* value, const std::string& path) {
    std::vector<std::string> out;
    if (value == nullptr) {
        return out;
    }
    for (const auto& v : *value) {
        if (!v.is_string()) {
            throw ScenarioError(path + ": must hold texts only");
        }
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Uses the same pattern as the file route, so a name accepted here is not refused there for its
// form.
void checkFileName(const std::string& name, const std::string& path) {
    if (!std::regex_match(name, fileNamePattern())) {
        throw ScenarioError(path + ": \"" + name +
                            "\" is not a plain file name (letters, digits, '.', '_', '-')");
    }
}

// Checked while loading, so a missing file shows up as a scenario error and not as a 404 during a
// test.
void checkFileExists(const ScenarioData& data, const std::string& name, const std::string& path) {
    if (data.filesDir.empty()) {
        throw ScenarioError(path +
                            ": names a file but no files folder is set (\"filesDir\" or "
                            "--files)");
    }
    // The error code keeps a file system failure from throwing its own exception; it is reported
    // as not found.
    std::error_code ec;
    if (!fs::is_regular_file(data.filesDir / name, ec)) {
        throw ScenarioError(path + ": file \"" + name + "\" not found in " +
                            data.filesDir.string());
    }
}

// Reads one content item, which is either a served file or an external address.
ItemSpec readItem(const Json& value, const std::string& path, const ScenarioData& data) {
    ObjectReader r(value, path);
    ItemSpec item;
    item.file = r.text("file").value_or("");
    item.url = r.text("url").value_or("");
    // Equal emptiness means both are given or both are missing, and either is an error.
    if (item.file.empty() == item.url.empty()) {
        throw ScenarioError(path + ": needs exactly one of \"file\" and \"url\"");
    }
    // For a file the type stays empty here, and expandItem() derives it from the extension.
    item.type = r.text("type").value_or(item.file.empty() ? "url" : "");
    item.id = r.text("id").value_or("");
    item.name = r.text("name").value_or("");
    item.duration = r.integer("duration", 0).value_or(10);
    item.fileSize = r.integer("fileSize", 0);
    // Must follow the reads above, since it takes the keys that are left. They are passed on to
    // the client, which is why this reader has no finish() call.
    item.extra = r.rest();
    if (!item.file.empty()) {
        checkFileName(item.file, r.at("file"));
        // With a declared size the file need not be on disk, so a scenario can describe content
        // that can't be downloaded.
        if (!item.fileSize) {
            checkFileExists(data, item.file, r.at("file"));
        }
    }
    return item;
}

// Reads a schedule in one of two forms. The short form is checked key by key and filled with
// defaults.
ScheduleSpec readSchedule(const Json& value, const std::string& path, const ScenarioData& data) {
    ScheduleSpec spec;
    // A complete record is taken over unread, so a mistake inside it isn't reported here.
    if (value.is_object() && value.contains("schedule_id")) {
        spec.full = value;
        return spec;
    }
    ObjectReader r(value, path);
    spec.id = r.text("id").value_or("");
    if (spec.id.empty()) {
        throw ScenarioError(path + ": needs \"id\" (or a complete record with \"schedule_id\")");
    }
    spec.name = r.text("name").value_or(spec.id);
    spec.recordId = r.text("recordId").value_or("ts-" + spec.id);
    spec.timeZone = r.text("timeZone").value_or("UTC");
    spec.status = r.text("status").value_or("ACTIVE");
    // By default a schedule started a minute ago and ends in a day, so one with nothing but an id
    // is running now.
    spec.start = readTime(r.raw("start"), r.at("start"), "-1m");
    spec.end = readTime(r.raw("end"), r.at("end"), "+1d");
    spec.special = r.boolean("special").value_or(false);
    spec.cancelled = r.boolean("cancelled").value_or(false);
    spec.confirmed = r.boolean("confirmed").value_or(false);
    // Kept in the form given, whatever its JSON type.
    if (const Json* sync = r.raw("sync")) {
        spec.sync = *sync;
    }
    if (const Json* grid = r.array("grid")) {
        spec.grid = *grid;
    }
    spec.devices = readTexts(r.array("devices"), r.at("devices"));
    if (const Json* parts = r.array("partitions")) {
        for (size_t i = 0; i < parts->size(); ++i) {
            const std::string ppath = r.at("partitions") + "[" + std::to_string(i) + "]";
            ObjectReader pr((*parts)[i], ppath);
            PartitionSpec partition;
            // Numbered from 1: the first partition of schedule "s1" is "s1-p1".
            partition.id = pr.text("id").value_or(spec.id + "-p" + std::to_string(i + 1));
            if (const Json* items = pr.array("items")) {
                for (size_t k = 0; k < items->size(); ++k) {
                    partition.items.push_back(readItem(
                        (*items)[k], pr.at("items") + "[" + std::to_string(k) + "]", data));
                }
            }
            // The partition's own reader needs its own check, since the schedule's reader looks at
            // the top-level keys only.
            pr.finish();
            spec.partitions.push_back(std::move(partition));
        }
    }
    r.finish();
    // defaultGrid() shares out 12 columns. With 13 partitions the first would run from column 1 to
    // 1 + 12 / 13 = 1 and have no width. The limit holds even if the scenario brings its own grid.
    if (spec.partitions.size() > 12) {
        throw ScenarioError(path + ": at most 12 partitions");
    }
    return spec;
}

// Reads one fault rule. Optional values stay unset when absent, which keeps "not given" apart from
// 0.
FaultSpec readFault(const Json& value, const std::string& path) {
    static const std::set<std::string> endpoints = {
        "schedules/content-layouts",
        "auth/refresh-tokens",
        "company-preference",
        "devices/activate",
        "schedules/schedule-sync",
        "devices/deviceInfo/",
        "devices/updateDeviceStorageInfo",
        "snapshot",
        "files",
        "search",
        "crash",
    };
    ObjectReader r(value, path);
    FaultSpec f;
    f.endpoint = r.text("endpoint").value_or("");
    // A missing endpoint is read as empty text, which isn't in the set, so it is refused here too.
    // The message lists the valid names in sorted order.
    if (endpoints.count(f.endpoint) == 0) {
        std::string names;
        for (const auto& e : endpoints) {
            names += (names.empty() ? "" : ", ") + e;
        }
        throw ScenarioError(r.at("endpoint") + ": must be one of " + names);
    }
    f.file = r.text("file");
    // A number and a text are both accepted and stored as text, so 2 and "2" mean the same page.
    if (const Json* page = r.raw("page")) {
        if (page->is_number_integer()) {
            f.page = std::to_string(page->get<int64_t>());
        } else if (page->is_string()) {
            f.page = page->get<std::string>();
        } else {
            throw ScenarioError(r.at("page") + ": must be a page number");
        }
    }
    f.after = static_cast<int>(r.integer("after", 0, 1000000).value_or(0));
    if (auto times = r.integer("times", 0, 1000000)) {
        f.times = static_cast<int>(*times);
    }
    if (auto status = r.integer("status", 100, 599)) {
        f.status = static_cast<int>(*status);
    }
    f.delayMs = static_cast<int>(r.integer("delayMs", 0, 3600000).value_or(0));
    f.hang = r.boolean("hang").value_or(false);
    f.hangSeconds = static_cast<int>(r.integer("hangSeconds", 0, 86400).value_or(0));
    f.close = r.boolean("close").value_or(false);
    f.body = r.text("body");
    // Comes after "body" and before "contentType": the HTML page replaces a given body, while an
    // explicit content type still wins over "text/html".
    if (r.boolean("notAPage").value_or(false)) {
        f.body = "<!DOCTYPE html><html><body><h1>Service Unavailable</h1></body></html>";
        f.contentType = "text/html";
    }
    if (auto type = r.text("contentType")) {
        f.contentType = *type;
    }
    // A 0 is a real setting in these four, for example a cut before the first byte.
    f.cutAfterBytes = r.integer("cutAfterBytes", 0);
    f.sendBytes = r.integer("sendBytes", 0);
    f.contentLength = r.integer("contentLength", 0);
    f.flipByte = r.integer("flipByte", 0);
    r.finish();
    if (f.hang && f.close) {
        throw ScenarioError(path + ": \"hang\" and \"close\" exclude each other");
    }
    return f;
}

// Keys are lower case and have no dot, as extensionOf() gives them. The two values can differ:
// "mov" is served as "video/quicktime" but recorded as "video/mov".
const std::map<std::string, std::pair<std::string, std::string>>& typeTable() {
    // extension -> (HTTP content type, "file_type" of the content record)
    static const std::map<std::string, std::pair<std::string, std::string>> table = {
        {"png", {"image/png", "image/png"}},
        {"jpg", {"image/jpeg", "image/jpeg"}},
        {"jpeg", {"image/jpeg", "image/jpeg"}},
        {"gif", {"image/gif", "image/gif"}},
        {"webp", {"image/webp", "image/webp"}},
        {"avif", {"image/avif", "image/avif"}},
        {"mp4", {"video/mp4", "video/mp4"}},
        {"m4v", {"video/x-m4v", "video/m4v"}},
        {"mov", {"video/quicktime", "video/mov"}},
        {"mkv", {"video/x-matroska", "video/mkv"}},
        {"avi", {"video/x-msvideo", "video/avi"}},
        {"wmv", {"video/x-ms-wmv", "video/wmv"}},
        {"webm", {"video/webm", "video/webm"}},
        {"pdf", {"application/pdf", "application/pdf"}},
        {"html", {"text/html", "template_html_content"}},
        {"htm", {"text/html", "template_html_content"}},
        {"json", {"application/json", "application/json"}},
        {"txt", {"text/plain", "text/plain"}},
    };
    return table;
}

// Takes the part after the last dot in lower case: "a.b.MP4" gives "mp4". A name without a dot, or
// one that ends in a dot, gives an empty text, which the type table doesn't hold.
std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

std::string fileTypeOf(const std::string& name) {
    const auto it = typeTable().find(extensionOf(name));
    return it == typeTable().end() ? "application/octet-stream" : it->second.second;
}

// An offset counts from the context's anchor, so relative times move with the anchor and not with
// each request.
std::string textAt(const TimeSpec& spec, const ExpandContext& context) {
    if (spec.offset) {
        return isoUtc(context.anchor + *spec.offset);
    }
    return spec.absolute;
}

// The moment for the same spec, for comparing and for the date parts. Empty only if the absolute
// text can't be parsed, which readTime() has already ruled out for specs it made.
std::optional<TimePoint> instantOf(const TimeSpec& spec, const ExpandContext& context) {
    if (spec.offset) {
        return context.anchor + *spec.offset;
    }
    return parseIsoTime(spec.absolute);
}

// Builds the content record of one item. `partition` and `index` count from 0 and serve only to
// form an id.
Json expandItem(const ScenarioData& data, const ScheduleSpec& schedule, size_t partition,
                size_t index, const ItemSpec& spec, const ExpandContext& context) {
    const bool isFile = !spec.file.empty();
    const std::string address = isFile ? context.origin + "/files/" + spec.file : spec.url;
    int64_t size = 0;
    // A declared size wins over the real one, so a scenario can announce a wrong size on purpose
    // or by need. An address without a declared size is reported as 0.
    if (spec.fileSize) {
        size = *spec.fileSize;
    } else if (isFile) {
        std::error_code ec;
        const auto real = fs::file_size(data.filesDir / spec.file, ec);
        // A file that disappeared after loading gives 0 instead of an exception.
        size = ec ? 0 : static_cast<int64_t>(real);
    }
    Json item = Json::object();
    // The given id comes first, then one made from the file name, then the position: the second
    // item in the first partition of "s1" is "s1-p1-2". Two uses of one file therefore share an
    // id.
    item["_id"] = !spec.id.empty() ? spec.id
                  : isFile         ? "content-" + spec.file
                                   : schedule.id + "-p" + std::to_string(partition + 1) + "-" +
                                 std::to_string(index + 1);
    item["name"] = !spec.name.empty() ? spec.name : isFile ? spec.file : spec.url;
    item["url"] = address;
    item["company"] = data.company;
    item["createdBy"] = "devbackend";
    item["createdAt"] = isoUtc(context.anchor);
    item["file_type"] = !spec.type.empty() ? spec.type : fileTypeOf(spec.file);
    item["file_size"] = size;
    item["duration"] = spec.duration;
    item["orientation"] = "landscape";
    item["signedUrl"] = address;
    item["volume"] = 0;
    item["transitions"] = Json::array();
    item["template_content"] = Json::array();
    item["volume_play_range"] = Json::array();
    // Runs last, so an extra key from the scenario can replace a default set above: "volume": 50
    // overrides the 0.
    for (auto it = spec.extra.begin(); it != spec.extra.end(); ++it) {
        item[it.key()] = Scenario::substituteBase(it.value(), context.origin);
    }
    return item;
}

// Places the partitions side by side over the full height when the scenario gives no grid. With no
// partitions the loop doesn't run, so there is no division by zero.
Json defaultGrid(const ScheduleSpec& spec) {
    Json grid = Json::array();
    const size_t n = spec.partitions.size();
    for (size_t i = 0; i < n; ++i) {
        Json entry = Json::object();
        entry["partition_id"] = spec.partitions[i].id;
        entry["grid_column_start"] = static_cast<int64_t>(1 + i * 12 / n);
        entry["grid_column_end"] = static_cast<int64_t>(1 + (i + 1) * 12 / n);
        entry["grid_row_start"] = 1;
        entry["grid_row_end"] = 13;
        grid.push_back(entry);
    }
    return grid;
}

}  // namespace

// Reads the document section by section; a section that is absent leaves the defaults of
// ScenarioData. The order counts: the files folder comes first because later sections check files
// in it, and the company before the devices because they inherit it.
ScenarioData Scenario::parse(const Json& document, const fs::path& baseDir,
                             const fs::path& filesDirOverride) {
    ScenarioData data;
    ObjectReader r(document, "scenario");
    if (!filesDirOverride.empty()) {
        data.filesDir = filesDirOverride;
        // The override wins, but the key must still be marked as known, or finish() would refuse a
        // document that has it.
        r.raw("filesDir");
    } else if (auto dir = r.text("filesDir")) {
        // A relative folder counts from baseDir, which load() sets to the scenario file's own
        // folder.
        data.filesDir = fs::path(*dir).is_absolute() ? fs::path(*dir) : baseDir / *dir;
    }
    if (!data.filesDir.empty()) {
        std::error_code ec;
        if (!fs::is_directory(data.filesDir, ec)) {
            throw ScenarioError("files folder " + data.filesDir.string() + " does not exist");
        }
    }
    data.company = r.text("company").value_or(data.company);
    // Stays unset when absent, and the client's limit then applies in schedules().
    if (auto size = r.integer("pageSize", 1, 10000)) {
        data.pageSize = static_cast<int>(*size);
    }
    data.filterByDays = r.boolean("filterByDays").value_or(true);

    if (const Json* activation = r.raw("activation")) {
        ObjectReader a(*activation, r.at("activation"));
        data.activateAnyDevice = a.boolean("anyDevice").value_or(false);
        // At least 1, because the first request already counts as a poll.
        data.anyDeviceAfterPolls = static_cast<int>(a.integer("afterPolls", 1, 100000).value_or(1));
        data.pendingStatus = static_cast<int>(a.integer("pendingStatus", 200, 599).value_or(404));
        a.finish();
    }
    if (const Json* devices = r.array("devices")) {
        for (size_t i = 0; i < devices->size(); ++i) {
            ObjectReader d((*devices)[i], r.at("devices") + "[" + std::to_string(i) + "]");
            DeviceSpec dev;
            dev.systemId = d.text("deviceSystemId").value_or("");
            if (dev.systemId.empty()) {
                throw ScenarioError(d.at("deviceSystemId") + ": required");
            }
            dev.id = d.text("id").value_or("");
            dev.name = d.text("name").value_or("");
            dev.company = d.text("company").value_or(data.company);
            dev.status = d.text("status").value_or("ACTIVE");
            dev.playerAppVersion = d.text("playerAppVersion").value_or("");
            dev.activated = d.boolean("activated").value_or(false);
            // 0 means that polling doesn't activate this device; "activated" or the rule for any
            // device still can.
            dev.activateAfterPolls =
                static_cast<int>(d.integer("activateAfterPolls", 0, 100000).value_or(0));
            d.finish();
            data.devices.push_back(dev);
        }
    }
    if (const Json* tokens = r.raw("tokens")) {
        ObjectReader t(*tokens, r.at("tokens"));
        data.accessLifetimeSeconds = t.integer("accessLifetimeSeconds", 1).value_or(86400);
        // The default is 30 days, 2592000 seconds, against one day for access tokens.
        data.refreshLifetimeSeconds = t.integer("refreshLifetimeSeconds", 1).value_or(30 * 86400);
        data.refuseRefresh = t.boolean("refuseRefresh").value_or(false);
        data.singleUseRefresh = t.boolean("singleUseRefresh").value_or(false);
        if (const Json* presets = t.array("preset")) {
            for (size_t i = 0; i < presets->size(); ++i) {
                ObjectReader p((*presets)[i], t.at("preset") + "[" + std::to_string(i) + "]");
                TokenPreset preset;
                preset.access = p.text("access").value_or("");
                preset.refresh = p.text("refresh").value_or("");
                preset.deviceSystemId = p.text("deviceSystemId").value_or("");
                p.finish();
                // One of the two is enough, so a preset can stand for a device that holds just one
                // kind of token.
                if (preset.access.empty() && preset.refresh.empty()) {
                    throw ScenarioError(p.path() + ": needs \"access\" or \"refresh\"");
                }
                data.presetTokens.push_back(preset);
            }
        }
        t.finish();
    }
    if (const Json* pref = r.raw("companyPreference")) {
        ObjectReader p(*pref, r.at("companyPreference"));
        const auto file = p.text("file");
        const Json* signedUrl = p.raw("signedUrl");
        // Safe to call before the checks below, since they work on values already read.
        p.finish();
        // A file takes precedence over a signed address, in the same order as
        // expandCompanyPreference() looks for them.
        if (file) {
            checkFileName(*file, p.at("file"));
            checkFileExists(data, *file, p.at("file"));
        } else if (signedUrl != nullptr && !signedUrl->is_string()) {
            throw ScenarioError(p.at("signedUrl") + ": must be a text");
        }
        data.companyPreference = *pref;
    }
    // raw() gives null for a JSON null, so writing null is the same as leaving the update out.
    if (const Json* update = r.raw("softwareUpdate")) {
        if (!update->is_object()) {
            throw ScenarioError(r.at("softwareUpdate") + ": must be a JSON object or null");
        }
        // With "filePath" the object counts as a complete record and goes through unchecked;
        // without it, the short form must name a file that exists.
        if (!update->contains("filePath")) {
            ObjectReader u(*update, r.at("softwareUpdate"));
            const auto file = u.text("file");
            // The results are dropped: these calls check the types and mark the keys as known for
            // finish(). The values are read again from the stored JSON in expandSoftwareUpdate().
            u.text("version");
            u.text("os");
            u.text("id");
            u.boolean("latestUpdate");
            u.finish();
            if (!file) {
                throw ScenarioError(u.at("file") + ": required unless \"filePath\" is given");
            }
            checkFileName(*file, u.at("file"));
            checkFileExists(data, *file, u.at("file"));
        }
        data.softwareUpdate = *update;
    }
    if (const Json* schedules = r.array("schedules")) {
        std::set<std::string> ids;
        for (size_t i = 0; i < schedules->size(); ++i) {
            const std::string path = r.at("schedules") + "[" + std::to_string(i) + "]";
            ScheduleSpec spec = readSchedule((*schedules)[i], path, data);
            // insert() reports whether the id was new. Complete records are left out of this
            // check, so they may repeat an id.
            if (spec.full.is_null() && !ids.insert(spec.id).second) {
                throw ScenarioError(path + ": schedule id \"" + spec.id + "\" used twice");
            }
            data.schedules.push_back(std::move(spec));
        }
    }
    if (const Json* search = r.raw("search")) {
        ObjectReader s(*search, r.at("search"));
        data.searchUser = s.text("user");
        data.searchPassword = s.text("password");
        s.finish();
    }
    if (const Json* crash = r.raw("crashReports")) {
        ObjectReader c(*crash, r.at("crashReports"));
        data.crashPublicKey = c.text("publicKey");
        c.finish();
    }
    if (const Json* faults = r.array("faults")) {
        for (size_t i = 0; i < faults->size(); ++i) {
            data.faults.push_back(
                readFault((*faults)[i], r.at("faults") + "[" + std::to_string(i) + "]"));
        }
    }
    // After the last section, so a misspelt top-level key is refused instead of quietly having no
    // effect.
    r.finish();
    return data;
}

// Reads the file and leaves the checking to parse(). A JSON syntax error is turned into a
// ScenarioError that names the file, so callers have one kind of error to handle for a bad
// scenario.
ScenarioData Scenario::load(const fs::path& file, const fs::path& filesDirOverride) {
    std::ifstream in(file);
    if (!in) {
        throw ScenarioError("cannot read scenario file " + file.string());
    }
    Json document;
    try {
        document = Json::parse(in);
    } catch (const nlohmann::json::parse_error& e) {
        throw ScenarioError(file.string() + ": not valid JSON: " + e.what());
    }
    // Made absolute first: a bare "test.json" has an empty parent path, which would lose the
    // folder.
    return parse(document, fs::absolute(file).parent_path(), filesDirOverride);
}

// Builds the record a client receives for one schedule. The parsed spec isn't changed, so each
// call can use a new context.
Json Scenario::expandSchedule(const ScenarioData& data, const ScheduleSpec& spec,
                              const ExpandContext& context) {
    if (!spec.full.is_null()) {
        return substituteBase(spec.full, context.origin);
    }
    Json partitions = Json::array();
    for (size_t p = 0; p < spec.partitions.size(); ++p) {
        Json items = Json::array();
        for (size_t i = 0; i < spec.partitions[p].items.size(); ++i) {
            items.push_back(expandItem(data, spec, p, i, spec.partitions[p].items[i], context));
        }
        Json partition = Json::object();
        partition["partitionId"] = spec.partitions[p].id;
        partition["contentList"] = items;
        partitions.push_back(partition);
    }
    // The anchor is a fallback for a time that can't be resolved, so the date and time fields
    // below have a value.
    const auto start = instantOf(spec.start, context).value_or(context.anchor);
    const auto end = instantOf(spec.end, context).value_or(context.anchor);
    Json out = Json::object();
    out["schedule_id"] = spec.id;
    out["schedule_name"] = spec.name;
    // A grid from the scenario is passed on unchanged; its partition ids aren't compared with the
    // partitions.
    out["grid_layout"] = spec.grid.is_null() ? defaultGrid(spec) : spec.grid;
    out["time_zone"] = spec.timeZone;
    out["is_cancelled"] = Json{{"status", spec.cancelled}};
    out["contentListDetails"] = partitions;
    // An absolute time appears here as it was written, while the separate date and time fields are
    // worked out in UTC from the parsed moment.
    out["start_date_utc"] = textAt(spec.start, context);
    out["end_date_utc"] = textAt(spec.end, context);
    out["start_only_date"] = utcDate(start);
    out["end_only_date"] = utcDate(end);
    out["start_time"] = utcHourMinute(start);
    out["end_time"] = utcHourMinute(end);
    out["status"] = spec.status;
    out["company"] = data.company;
    out["createdAt"] = isoUtc(context.anchor);
    out["_id"] = spec.recordId;
    out["syncConcept"] = spec.sync;
    out["special"] = spec.special;
    return out;
}

// Gives null when the scenario has no update, which schedules() passes on as "softwareUpdate":
// null.
Json Scenario::expandSoftwareUpdate(const ScenarioData& data, const ExpandContext& context) {
    const Json& u = data.softwareUpdate;
    if (u.is_null()) {
        return nullptr;
    }
    if (u.contains("filePath")) {
        return substituteBase(u, context.origin);
    }
    const std::string version = u.value("version", "");
    Json out = Json::object();
    out["deletedAt"] = nullptr;
    // Derived from the version when no id is given: "2.1" gives "update-2.1".
    out["_id"] = u.value("id", "update-" + version);
    out["filePath"] = context.origin + "/files/" + u.value("file", "");
    // An absent version is sent as null and not as empty text.
    out["version"] = u.contains("version") ? Json(version) : Json(nullptr);
    out["os"] = u.value("os", "windows");
    out["latestUpdate"] = u.value("latestUpdate", true);
    return out;
}

// The reply has a "signedUrl" in each case: the served file, the given address, or null when
// neither is set.
Json Scenario::expandCompanyPreference(const ScenarioData& data, const ExpandContext& context) {
    Json out = Json::object();
    const Json& p = data.companyPreference;
    if (p.is_object() && p.contains("file")) {
        out["signedUrl"] = context.origin + "/files/" + p["file"].get<std::string>();
    } else if (p.is_object() && p.contains("signedUrl")) {
        out["signedUrl"] = substituteBase(p["signedUrl"], context.origin);
    } else {
        out["signedUrl"] = nullptr;
    }
    return out;
}

// For a complete record the time is read from its own field. Without readable text there the
// result is empty, and schedules() then doesn't filter on the start.
std::optional<TimePoint> Scenario::startOf(const ScheduleSpec& spec, const ExpandContext& context) {
    if (!spec.full.is_null()) {
        const auto it = spec.full.find("start_date_utc");
        return it != spec.full.end() && it->is_string() ? parseIsoTime(it->get<std::string>())
                                                        : std::nullopt;
    }
    return instantOf(spec.start, context);
}

// The counterpart for the end; an empty result means the schedule isn't treated as over.
std::optional<TimePoint> Scenario::endOf(const ScheduleSpec& spec, const ExpandContext& context) {
    if (!spec.full.is_null()) {
        const auto it = spec.full.find("end_date_utc");
        return it != spec.full.end() && it->is_string() ? parseIsoTime(it->get<std::string>())
                                                        : std::nullopt;
    }
    return instantOf(spec.end, context);
}

// Can be empty for a complete record whose id isn't text, so callers must test for that.
std::string Scenario::scheduleIdOf(const ScheduleSpec& spec) {
    if (!spec.full.is_null()) {
        const auto it = spec.full.find("schedule_id");
        return it != spec.full.end() && it->is_string() ? it->get<std::string>() : "";
    }
    return spec.id;
}

// Replaces the placeholder in texts at any depth and returns a changed copy. Object keys and other
// kinds of values stay as they are, and a text may hold the placeholder several times.
Json Scenario::substituteBase(const Json& value, const std::string& origin) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const std::string token = "${BASE}";
        // The search goes on behind the inserted origin, so the loop ends even if the origin
        // itself contained the placeholder.
        for (size_t pos = text.find(token); pos != std::string::npos;
             pos = text.find(token, pos + origin.size())) {
            text.replace(pos, token.size(), origin);
        }
        return text;
    }
    if (value.is_array() || value.is_object()) {
        Json out = value;
        for (auto it = out.begin(); it != out.end(); ++it) {
            *it = substituteBase(*it, origin);
        }
        return out;
    }
    return value;
}

// The type for the HTTP header, in contrast to fileTypeOf(), which gives the one for the content
// record. Unknown extensions are served as plain bytes.
std::string Scenario::mimeTypeOf(const std::string& fileName) {
    const auto it = typeTable().find(extensionOf(fileName));
    return it == typeTable().end() ? "application/octet-stream" : it->second.first;
}

}  // namespace talvo::devbackend
