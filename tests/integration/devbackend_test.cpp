// The development backend (tools/devbackend) as a subprocess, checked with a plain HTTPS client.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <future>
#include <string>
#include <vector>

#include "core/remote/mqtt_service.h"
#include "core/runtime/timer_factory.h"
#include "support/dev_backend_process.h"
#include "support/mosquitto_broker.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

using Json = DevBackendProcess::Json;

constexpr const char* kAccess = "test-access-1";
constexpr const char* kRefresh = "test-refresh-1";
constexpr const char* kDevice = "device-uuid-1";
constexpr const char* kSearchUser = "log-user";
constexpr const char* kSearchPassword = "log-secret-pw";
constexpr size_t kBigSize = 600 * 1024;

std::string patternBytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
    }
    return out;
}

std::string sha256Hex16(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toHex()
        .left(16)
        .toStdString();
}

std::string readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

std::string pagePath(int page, int limit, int days = 2) {
    return "/player/v1/schedules/content-layouts?nextNDays=" + std::to_string(days) +
           "&page=" + std::to_string(page) + "&limit=" + std::to_string(limit);
}

// A scenario with one device, one preset token pair and search credentials.
Json baseScenario() {
    Json s = Json::object();
    s["devices"] =
        Json::array({Json{{"deviceSystemId", kDevice}, {"id", "dev-1"}, {"name", "Lobby"}}});
    s["tokens"] = Json{
        {"preset", Json::array({Json{
                       {"access", kAccess}, {"refresh", kRefresh}, {"deviceSystemId", kDevice}}})}};
    s["search"] = Json{{"user", kSearchUser}, {"password", kSearchPassword}};
    return s;
}

Json compactSchedule(const std::string& id, const std::string& start = "-1h",
                     const std::string& end = "+1h") {
    return Json{
        {"id", id},
        {"start", start},
        {"end", end},
        {"partitions", Json::array({Json{{"id", id + "-left"},
                                         {"items", Json::array({Json{{"file", "photo.png"}}})}}})}};
}

std::vector<std::string> idsOf(const Json& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) {
        ids.push_back(r.value("schedule_id", ""));
    }
    return ids;
}

std::vector<std::string> nonSyncOf(const Json& page) {
    std::vector<std::string> ids;
    for (const auto& r : page["nonSyncScheduleIds"]) {
        ids.push_back(r.value("schedule", ""));
    }
    return ids;
}

struct Download {
    int status = 0;
    std::string bytes;
};

class DevBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_files.isValid());
        writeContent("small.bin", patternBytes(1000, 1));
        writeContent("photo.png", patternBytes(5000, 2));
        writeContent("big.bin", patternBytes(kBigSize, 3));
    }

    void TearDown() override {
        // A clean exit also shows that stopping releases requests that were left hanging.
        if (m_started) {
            EXPECT_EQ(m_backend.stop(), 0) << "the backend did not end cleanly";
        }
    }

    void writeContent(const QString& name, const std::string& bytes) {
        QFile file(m_files.path() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    void start(const Json& scenario) {
        QString error;
        ASSERT_TRUE(m_backend.start(scenario, m_files.path(), &error)) << error.toStdString();
        m_started = true;
    }

    void replace(const Json& scenario) {
        std::string error;
        ASSERT_TRUE(m_backend.replaceScenario(scenario, &error)) << error;
    }

    Json page(const std::string& token, int number, int limit, int days = 2) {
        const auto reply = m_backend.request("GET", pagePath(number, limit, days), bearer(token));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? Json::parse(reply.body) : Json::object();
    }

    // Downloads through a content receiver, so that bytes that came before a failure count.
    Download download(const std::string& path) {
        httplib::SSLClient client("localhost", m_backend.port());
        client.set_ca_cert_path(devBackendMaterial().caFile.toStdString().c_str());
        client.enable_server_certificate_verification(true);
        client.set_read_timeout(std::chrono::seconds(10));
        Download out;
        auto result = client.Get(
            path, httplib::Headers{},
            [&](const httplib::Response& res) {
                out.status = res.status;
                return true;
            },
            [&](const char* data, size_t length) {
                out.bytes.append(data, length);
                return true;
            });
        if (!result) {
            out.status = 0;
        }
        return out;
    }

    QTemporaryDir m_files;
    DevBackendProcess m_backend;
    bool m_started = false;
};

TEST_F(DevBackendTest, PagesTheScheduleListAndConfirmsSyncedSchedules) {
    Json scenario = baseScenario();
    for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) {
        scenario["schedules"].push_back(compactSchedule(id));
    }
    start(scenario);

    const std::vector<std::vector<std::string>> expected = {{"s1", "s2"}, {"s3", "s4"}, {"s5"}, {}};
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        const Json p = page(kAccess, n, 2);
        std::vector<std::string> keys;
        for (auto it = p.begin(); it != p.end(); ++it) {
            keys.push_back(it.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"results", "page", "limit", "totalPages",
                                                  "totalResults", "nonSyncScheduleIds",
                                                  "softwareUpdate"}));
        EXPECT_EQ(idsOf(p["results"]), expected[static_cast<size_t>(n - 1)]);
        EXPECT_EQ(p["page"], n);
        EXPECT_EQ(p["limit"], 2);
        EXPECT_EQ(p["totalPages"], 3);
        EXPECT_EQ(p["totalResults"], 5);
        EXPECT_EQ(nonSyncOf(p), expected[static_cast<size_t>(n - 1)]);
    }

    // The content item announces the real size and its address serves exactly those bytes.
    const Json item = page(kAccess, 1, 2)["results"][0]["contentListDetails"][0]["contentList"][0];
    EXPECT_EQ(item["file_size"], 5000);
    EXPECT_EQ(item["signedUrl"], m_backend.origin() + "/files/photo.png");
    const Download file = download("/files/photo.png");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.bytes, patternBytes(5000, 2));

    const auto sync = m_backend.request("PATCH", "/player/v1/schedules/schedule-sync",
                                        bearer(kAccess), R"({"scheduleIds":["s1","s3"]})");
    ASSERT_EQ(sync.status, 200) << sync.body;
    EXPECT_EQ(nonSyncOf(page(kAccess, 1, 2)), std::vector<std::string>{"s2"});
    EXPECT_EQ(nonSyncOf(page(kAccess, 2, 2)), std::vector<std::string>{"s4"});

    // The record keeps the query as sent, parameters in their order.
    const Json first = m_backend.requests("schedules/content-layouts")[0];
    EXPECT_EQ(first["rawQuery"], "nextNDays=2&page=1&limit=2");
    EXPECT_EQ(first["device"], kDevice);
}

TEST_F(DevBackendTest, ListsOnlySchedulesWithinTheDaysAskedAndServesCompleteRecords) {
    Json scenario = baseScenario();
    scenario["schedules"] = Json::array(
        {compactSchedule("past", "-2d", "-1d"), compactSchedule("now", "-1h", "+1h"),
         compactSchedule("soon", "+1d", "+1d1h"), compactSchedule("later", "+5d", "+6d")});
    const auto utc = [](int seconds) {
        return QDateTime::currentDateTimeUtc()
            .addSecs(seconds)
            .toString(Qt::ISODateWithMs)
            .toStdString();
    };
    Json full = Json::object();
    full["schedule_id"] = "full";
    full["schedule_name"] = "As it stands";
    full["start_date_utc"] = utc(-60);
    full["end_date_utc"] = utc(3600);
    full["custom_key"] = Json::array({1, "two"});
    full["contentListDetails"] = Json::array({Json{
        {"partitionId", "p"},
        {"contentList",
         Json::array({Json{
             {"signedUrl", "${BASE}/files/small.bin"}, {"file_size", 1000}, {"duration", 5}}})}}});
    scenario["schedules"].push_back(full);
    start(scenario);

    EXPECT_EQ(idsOf(page(kAccess, 1, 10, 2)["results"]),
              (std::vector<std::string>{"now", "soon", "full"}));
    EXPECT_EQ(idsOf(page(kAccess, 1, 10, 7)["results"]),
              (std::vector<std::string>{"now", "soon", "later", "full"}));
    EXPECT_EQ(idsOf(page(kAccess, 1, 10, 0)["results"]), (std::vector<std::string>{"now", "full"}));

    Json served = page(kAccess, 1, 10)["results"][2];
    Json expected = full;
    expected["contentListDetails"][0]["contentList"][0]["signedUrl"] =
        m_backend.origin() + "/files/small.bin";
    EXPECT_EQ(served, expected);
}

TEST_F(DevBackendTest, RefusesEveryCallWithoutAValidAccessToken) {
    start(baseScenario());
    struct Call {
        const char* method;
        std::string path;
        const char* body;
        int statusWithToken;
    };
    const std::vector<Call> calls = {
        {"GET", pagePath(1, 10), "", 200},
        {"GET", "/player/v1/company-preference", "", 200},
        {"PATCH", "/player/v1/schedules/schedule-sync", R"({"scheduleIds":[]})", 200},
        {"PATCH", "/player/v1/devices/deviceInfo/", R"({"player_app_version":"1"})", 200},
        {"PATCH", "/player/v1/devices/updateDeviceStorageInfo",
         R"({"device_used_storage":"1","device_total_storage":"9","device_available_storage":"8"})",
         200},
        {"PATCH", "/player/v1/snapshot/7", "{}", 400},  // a token, but no multipart form
    };
    const std::vector<httplib::Headers> refused = {
        {},
        {{"Authorization", "Bearer "}},
        {{"Authorization", "Bearer not-a-token"}},
        {{"Authorization", std::string("Bearer ") + kRefresh}},  // a refresh token is no access
        {{"Authorization", kAccess}},
        {{"Authorization", "Basic dGVzdC1hY2Nlc3MtMTo="}},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(std::string(call.method) + " " + call.path);
        for (const auto& headers : refused) {
            EXPECT_EQ(m_backend.request(call.method, call.path, headers, call.body).status, 401);
        }
        EXPECT_EQ(m_backend.request(call.method, call.path, bearer(kAccess), call.body).status,
                  call.statusWithToken);
    }

    ASSERT_TRUE(m_backend.expireTokens("access"));
    for (const auto& call : calls) {
        SCOPED_TRACE("expired: " + call.path);
        EXPECT_EQ(m_backend.request(call.method, call.path, bearer(kAccess), call.body).status,
                  401);
    }
}

TEST_F(DevBackendTest, ActivatesADeviceOnceTheOperatorHasActivatedIt) {
    start(baseScenario());
    const auto poll = [&](const std::string& id) {
        return m_backend.request("POST", "/player/v1/devices/activate",
                                 {{"content-type", "application/json"}},
                                 Json{{"device_system_id", id}}.dump());
    };
    EXPECT_EQ(poll(kDevice).status, 404);
    EXPECT_EQ(poll("unknown-device").status, 404);
    EXPECT_EQ(m_backend.request("POST", "/player/v1/devices/activate", {}, "{}").status, 400);

    ASSERT_TRUE(m_backend.activate(kDevice));
    const auto first = poll(kDevice);
    ASSERT_EQ(first.status, 200) << first.body;
    const Json reply = Json::parse(first.body);
    EXPECT_EQ(reply["device"], (Json{{"_id", "dev-1"},
                                     {"device_system_id", kDevice},
                                     {"name", "Lobby"},
                                     {"status", "ACTIVE"},
                                     {"is_activate", true},
                                     {"company", "demo-company"},
                                     {"player_app_version", ""}}));
    const std::string access = reply["tokens"]["access"]["token"];
    EXPECT_FALSE(reply["tokens"]["refresh"]["token"].get<std::string>().empty());
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(access)).status, 200);
    EXPECT_EQ(poll("unknown-device").status, 404);

    // Each successful poll hands out a new pair; the earlier one stays valid.
    const auto second = poll(kDevice);
    ASSERT_EQ(second.status, 200);
    const std::string access2 = Json::parse(second.body)["tokens"]["access"]["token"];
    EXPECT_NE(access2, access);
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(access)).status, 200);

    // A device that the scenario activates after a number of polls.
    Json scenario = baseScenario();
    scenario["devices"][0]["activateAfterPolls"] = 2;
    replace(scenario);
    EXPECT_EQ(poll("device-uuid-3").status, 404);
    ASSERT_TRUE(m_backend.activate("device-uuid-3"));
    EXPECT_EQ(poll("device-uuid-3").status, 200);
}

// What a fleet costs the backend: requests per endpoint and second, over a window.
TEST_F(DevBackendTest, CountsRequestsPerEndpointAndSecond) {
    start(baseScenario());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(kAccess)).status, 200);
    }
    EXPECT_EQ(
        m_backend
            .request("POST", "/player/v1/devices/activate", {{"content-type", "application/json"}},
                     Json{{"device_system_id", "nobody"}}.dump())
            .status,
        404);
    const auto rates = [&](const std::string& query) {
        const auto reply = m_backend.request("GET", "/__admin/rates" + query);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? Json::parse(reply.body) : Json::object();
    };
    const Json all = rates("?seconds=120");
    EXPECT_EQ(all["to"].get<int64_t>() - all["from"].get<int64_t>(), 119);
    const Json& schedules = all["endpoints"]["schedules/content-layouts"];
    EXPECT_EQ(schedules["total"], 3);
    EXPECT_EQ(schedules["count"], 3);
    EXPECT_GE(schedules["peakPerSecond"].get<int>(), 1);
    int64_t perSecondSum = 0;
    for (const auto& pair : schedules["perSecond"]) {
        EXPECT_GE(pair[0].get<int64_t>(), all["from"].get<int64_t>());
        EXPECT_LE(pair[0].get<int64_t>(), all["to"].get<int64_t>());
        perSecondSum += pair[1].get<int64_t>();
    }
    EXPECT_EQ(perSecondSum, 3);
    EXPECT_EQ(all["endpoints"]["devices/activate"]["total"], 1) << all.dump();
    EXPECT_EQ(all["endpoints"].size(), 2u) << "the admin interface is not counted";

    for (const char* bad : {"?seconds=0", "?seconds=3601", "?seconds=many"}) {
        EXPECT_EQ(m_backend.request("GET", std::string("/__admin/rates") + bad).status, 400) << bad;
    }
    ASSERT_TRUE(m_backend.reset());
    EXPECT_EQ(rates("")["endpoints"], Json::object());
}

// A backend that is down for a while: every call answers 503 until the time is over; the admin
// interface goes on answering.
TEST_F(DevBackendTest, AnUnavailableBackendAnswers503ForTheTimeAsked) {
    start(baseScenario());
    EXPECT_EQ(m_backend.request("POST", "/__admin/unavailable?seconds=600").status, 200);
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(kAccess)).status, 503);
    EXPECT_EQ(
        m_backend.request("PATCH", "/player/v1/devices/deviceInfo/", bearer(kAccess), "{}").status,
        503);
    EXPECT_EQ(m_backend.requests("schedules/content-layouts").back()["fault"], "unavailable");
    EXPECT_EQ(m_backend.request("POST", "/__admin/unavailable?seconds=0").status, 200);
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(kAccess)).status, 200);
    EXPECT_EQ(m_backend.request("POST", "/__admin/unavailable?seconds=soon").status, 400);
}

// A command to a whole fleet: every activated device's topic, through the real broker.
TEST_F(DevBackendTest, PublishesACommandToEveryActivatedDevice) {
    const QString user = QStringLiteral("talvo");
    const QString password = QStringLiteral("fleet-Pa55-test");
    MosquittoBroker broker(TestCa::shared().localhost().certFile,
                           TestCa::shared().localhost().keyFile, user, password);
    broker.start();
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("broker-password"));
    {
        QFile out(passwordFile);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(password.toUtf8() + '\n');
    }
    m_backend.setExtraArguments(
        {"--mqtt-host", "localhost", "--mqtt-port", QString::number(broker.port()), "--mqtt-user",
         user, "--mqtt-password-file", passwordFile, "--mqtt-ca", TestCa::shared().caFile()});
    Json scenario = baseScenario();
    for (const char* id : {"2", "3"}) {
        scenario["devices"].push_back(Json{{"deviceSystemId", std::string("device-uuid-") + id},
                                           {"id", std::string("dev-") + id}});
    }
    start(scenario);
    ASSERT_TRUE(m_backend.activate(kDevice));
    ASSERT_TRUE(m_backend.activate("device-uuid-3"));  // device-uuid-2 stays waiting

    qtApp();
    QtTimerFactory timers;
    MqttService::Settings settings;
    settings.host = QStringLiteral("localhost");
    settings.port = broker.port();
    settings.clientId = QStringLiteral("fleet-listener");
    settings.userName = user;
    settings.password = password;
    settings.caFile = TestCa::shared().caFile();
    MqttService listener(settings, timers);
    QStringList topics;
    QObject::connect(&listener, &MqttService::messageReceived,
                     [&](const QString& topic, const QByteArray& payload) {
                         if (payload == R"({"type":"ping"})") {
                             topics << topic;
                         }
                     });
    listener.connect();
    ASSERT_TRUE(waitFor([&] { return listener.isConnected(); }));
    listener.subscribe(QStringLiteral("device/#"));
    // The subscription holds once a message of the broker's own client comes through.
    ASSERT_TRUE(waitFor([&] {
        broker.publish(QStringLiteral("device/probe"), QStringLiteral(R"({"type":"ping"})"));
        return waitFor([&] { return !topics.isEmpty(); }, 500);
    }));
    topics.clear();

    const auto reply = m_backend.request("POST", "/__admin/publish-all", {}, R"({"type":"ping"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"published", 2}}));
    ASSERT_TRUE(waitFor([&] { return topics.size() >= 2; }));
    waitFor([] { return false; }, 300);  // nothing more comes
    topics.sort();
    EXPECT_EQ(topics,
              (QStringList{QStringLiteral("device/dev-1"), QStringLiteral("device/dev-3")}));
}

TEST_F(DevBackendTest, RefreshesTokensOnTheContentManagementInterfaceOnly) {
    Json scenario = baseScenario();
    scenario["tokens"]["singleUseRefresh"] = true;
    start(scenario);
    const auto refresh = [&](const std::string& token, const char* base = "/cms/v1/") {
        return m_backend.request("POST", std::string(base) + "auth/refresh-tokens", bearer(kAccess),
                                 Json{{"refreshToken", token}}.dump());
    };

    EXPECT_EQ(refresh(kRefresh, "/player/v1/").status, 404);
    const auto renewed = refresh(kRefresh);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const Json pair = Json::parse(renewed.body);
    std::vector<std::string> keys;
    for (auto it = pair.begin(); it != pair.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh"}));
    EXPECT_TRUE(pair["access"].contains("expires"));
    const std::string access = pair["access"]["token"];
    const std::string refreshToken = pair["refresh"]["token"];
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(access)).status, 200);

    EXPECT_EQ(refresh(kRefresh).status, 401) << "a refresh token serves once";
    EXPECT_EQ(refresh(access).status, 401) << "an access token is no refresh token";
    EXPECT_EQ(m_backend.request("POST", "/cms/v1/auth/refresh-tokens", {}, "{}").status, 400);

    ASSERT_TRUE(m_backend.expireTokens("access"));
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(access)).status, 401);
    const auto again = refresh(refreshToken);
    ASSERT_EQ(again.status, 200);
    const std::string access3 = Json::parse(again.body)["access"]["token"];
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(access3)).status, 200);

    scenario["tokens"]["refuseRefresh"] = true;
    replace(scenario);
    EXPECT_EQ(refresh(Json::parse(again.body)["refresh"]["token"]).status, 401);
}

TEST_F(DevBackendTest, AppliesEndpointFaultsToTheCallsTheyCount) {
    start(baseScenario());
    struct Case {
        const char* name;
        Json fault;
        std::vector<int> pages;
        std::vector<int> statuses;
    };
    const std::vector<Case> cases = {
        {"the first call only", Json{{"status", 502}, {"times", 1}}, {1, 1, 1}, {502, 200, 200}},
        {"one page", Json{{"status", 500}, {"page", 2}}, {1, 2, 3, 2}, {200, 500, 200, 500}},
        {"after one, twice",
         Json{{"status", 401}, {"after", 1}, {"times", 2}},
         {1, 1, 1, 1},
         {200, 401, 401, 200}},
        {"a body that is not a page", Json{{"notAPage", true}, {"times", 1}}, {1, 1}, {200, 200}},
        {"a delay, then the answer", Json{{"delayMs", 100}}, {1}, {200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json scenario = baseScenario();
        scenario["schedules"] =
            Json::array({compactSchedule("a"), compactSchedule("b"), compactSchedule("c")});
        Json fault = c.fault;
        fault["endpoint"] = "schedules/content-layouts";
        scenario["faults"] = Json::array({fault});
        replace(scenario);
        ASSERT_TRUE(m_backend.reset());
        std::vector<int> statuses;
        std::vector<std::string> bodies;
        for (int p : c.pages) {
            const auto reply = m_backend.request("GET", pagePath(p, 1), bearer(kAccess));
            statuses.push_back(reply.status);
            bodies.push_back(reply.body);
        }
        EXPECT_EQ(statuses, c.statuses);
        // A page is a JSON object; the fault body is not.
        for (size_t i = 0; i < bodies.size(); ++i) {
            const bool faulted = !m_backend.requests()[i]["fault"].is_null();
            const bool isPage = statuses[i] == 200 && Json::accept(bodies[i]);
            if (c.fault.contains("notAPage")) {
                EXPECT_EQ(isPage, !faulted) << bodies[i];
            }
        }
    }
    // The other endpoints are untouched by a fault of the schedule list.
    EXPECT_EQ(m_backend.request("GET", "/player/v1/company-preference", bearer(kAccess)).status,
              200);
}

// The outage demo without a broker of its own: the schedule list fails on page 2 (one schedule a
// page), and once a fetch has met that, the answer hands back the command to send.
TEST_F(DevBackendTest, AnOutageUpdateWaitsForTheOutageAndHandsBackTheCommand) {
    Json scenario = baseScenario();
    scenario["schedules"] = Json::array({compactSchedule("s1"), compactSchedule("s2")});
    start(scenario);
    auto pending = std::async(std::launch::async, [this] {
        return m_backend.request("POST",
                                 "/__admin/outage-update?failPage=2&device=dev-1&start=%2B2m", {},
                                 {}, "application/json", 60000);
    });
    // Not before a schedule-list request has met the outage.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    const Json first = page(kAccess, 1, 10);
    EXPECT_EQ(first["totalPages"], 2);
    EXPECT_EQ(idsOf(first["results"]), std::vector<std::string>{"s1"});
    EXPECT_EQ(m_backend.request("GET", pagePath(2, 10), bearer(kAccess)).status, 502);

    const auto reply = pending.get();
    ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer["topics"], Json::array({"device/dev-1"}));
    EXPECT_EQ(answer["published"], Json::array());
    const Json command = Json::parse(answer["message"].get<std::string>());
    EXPECT_EQ(command["type"], "updateSchedule");
    ASSERT_EQ(command["schedules"].size(), 1u);
    EXPECT_EQ(command["schedules"][0], answer["schedule"]);
    EXPECT_EQ(answer["schedule"]["schedule_id"], "outage-update");
    EXPECT_EQ(answer["schedule"]["special"], true);
    const auto start = QDateTime::fromString(
        QString::fromStdString(answer["schedule"]["start_date_utc"].get<std::string>()),
        Qt::ISODateWithMs);
    const qint64 inSeconds = QDateTime::currentDateTimeUtc().secsTo(start);
    EXPECT_TRUE(inSeconds > 60 && inSeconds <= 120) << inSeconds;
    // The outage stays.
    EXPECT_EQ(m_backend.request("GET", pagePath(2, 10), bearer(kAccess)).status, 502);
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(kAccess)).status, 200);
}

TEST_F(DevBackendTest, HangingEndpointNeverAnswersWhileOthersAreServed) {
    Json scenario = baseScenario();
    scenario["faults"] = Json::array({Json{{"endpoint", "company-preference"}, {"hang", true}}});
    start(scenario);

    auto hung = std::async(std::launch::async, [&] {
        return m_backend.request("GET", "/player/v1/company-preference", bearer(kAccess), {},
                                 "application/json", 1500);
    });
    // Served meanwhile.
    EXPECT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(kAccess)).status, 200);
    const auto reply = hung.get();
    EXPECT_EQ(reply.status, 0) << "a hanging endpoint answered: " << reply.body;

    const Json recorded = m_backend.requests("company-preference");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0]["status"].is_null());
    EXPECT_EQ(recorded[0]["fault"]["hang"], true);

    // A request left hanging at stop must not keep the backend from ending (see TearDown).
    auto left = std::async(std::launch::async, [&] {
        return m_backend.request("GET", "/player/v1/company-preference", bearer(kAccess), {},
                                 "application/json", 60000);
    });
    ASSERT_TRUE(waitFor([&] { return m_backend.requests("company-preference").size() == 2; }));
    EXPECT_EQ(m_backend.stop(), 0);
    m_started = false;
    EXPECT_EQ(left.get().status, 0);
}

TEST_F(DevBackendTest, CloseFaultEndsTheConnectionWithoutAnAnswer) {
    Json scenario = baseScenario();
    scenario["faults"] =
        Json::array({Json{{"endpoint", "devices/deviceInfo/"}, {"close", true}, {"times", 1}}});
    start(scenario);
    const auto closed =
        m_backend.request("PATCH", "/player/v1/devices/deviceInfo/", bearer(kAccess), "{}");
    EXPECT_EQ(closed.status, 0);
    EXPECT_FALSE(closed.error.empty());
    EXPECT_EQ(
        m_backend.request("PATCH", "/player/v1/devices/deviceInfo/", bearer(kAccess), "{}").status,
        200);
    const Json recorded = m_backend.requests("devices/deviceInfo/");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["fault"]["close"], true);
    EXPECT_TRUE(recorded[0]["status"].is_null());
    EXPECT_EQ(recorded[1]["status"], 200);
}

TEST_F(DevBackendTest, ServesContentFilesWithTheirFaults) {
    start(baseScenario());
    const std::string big = patternBytes(kBigSize, 3);
    std::string flipped = big;
    flipped[300000] = static_cast<char>(~static_cast<unsigned char>(flipped[300000]));
    struct Case {
        const char* name;
        Json fault;
        int status;  // 0: the transfer fails
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"no fault", Json::object(), 200, big},
        {"cut after 100000 bytes", Json{{"cutAfterBytes", 100000}}, 0, big.substr(0, 100000)},
        {"shorter body, length to match", Json{{"sendBytes", 1000}}, 200, big.substr(0, 1000)},
        {"longer body, length to match", Json{{"sendBytes", kBigSize + 500}}, 200,
         big + std::string(500, '\0')},
        {"announced shorter than sent", Json{{"contentLength", 1000}}, 200, big.substr(0, 1000)},
        {"announced longer than sent", Json{{"contentLength", kBigSize + 1000}}, 0, big},
        {"one byte inverted", Json{{"flipByte", 300000}}, 200, flipped},
        {"status", Json{{"status", 404}}, 404, R"({"code":404,"message":"Not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json fault = c.fault;
        fault["endpoint"] = "files";
        fault["file"] = "big.bin";
        Json scenario = baseScenario();
        scenario["faults"] = Json::array({fault});
        replace(scenario);
        const Download d = download("/files/big.bin");
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.bytes.size(), c.bytes.size());
        EXPECT_TRUE(d.bytes == c.bytes);
        // The fault names one file; the others are served as they are.
        EXPECT_EQ(download("/files/small.bin").bytes, patternBytes(1000, 1));
    }
    for (const char* path :
         {"/files/missing.bin", "/files/.hidden", "/files/..%2Fscenario.json", "/files/%2E%2E"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(m_backend.request("GET", path).status, 404);
    }
}

// A re-upload at the content-management system: the admin interface replaces a served file (also
// one the folder does not have) until it brings the folder's own back.
TEST_F(DevBackendTest, ServesAFileReplacedThroughTheAdminInterface) {
    start(baseScenario());
    const auto putFile = [this](const std::string& method, const std::string& name,
                                const std::string& bytes) {
        return m_backend.request(method, "/__admin/file?name=" + name, {}, bytes,
                                 "application/octet-stream");
    };
    const DevBackendProcess::Reply replaced = putFile("POST", "small.bin", "the new version");
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(Json::parse(replaced.body)["url"], m_backend.origin() + "/files/small.bin");
    EXPECT_EQ(download("/files/small.bin").bytes, "the new version");
    EXPECT_EQ(putFile("POST", "added.bin", "added").status, 200);
    EXPECT_EQ(download("/files/added.bin").bytes, "added");

    EXPECT_EQ(putFile("DELETE", "small.bin", "").status, 200);
    EXPECT_EQ(download("/files/small.bin").bytes, patternBytes(1000, 1));
    EXPECT_EQ(putFile("POST", "..%2Fscenario.json", "x").status, 400);
    EXPECT_TRUE(m_backend.reset());
    EXPECT_EQ(m_backend.request("GET", "/files/added.bin").status, 404);
}

TEST_F(DevBackendTest, RecordNeverHoldsATokenOrPasswordInClear) {
    Json scenario = baseScenario();
    scenario["devices"][0]["activated"] = true;
    scenario["crashReports"] = Json{{"publicKey", "crash-public-key-1"}};
    start(scenario);

    const auto activation = m_backend.request("POST", "/player/v1/devices/activate", {},
                                              Json{{"device_system_id", kDevice}}.dump());
    ASSERT_EQ(activation.status, 200);
    const Json tokens = Json::parse(activation.body)["tokens"];
    const std::string access = tokens["access"]["token"];
    const std::string refresh = tokens["refresh"]["token"];
    ASSERT_EQ(m_backend.request("GET", pagePath(1, 10), bearer(access)).status, 200);
    const auto renewed = m_backend.request("POST", "/cms/v1/auth/refresh-tokens", bearer(access),
                                           Json{{"refreshToken", refresh}}.dump());
    ASSERT_EQ(renewed.status, 200);
    const std::string access2 = Json::parse(renewed.body)["access"]["token"];
    const std::string refresh2 = Json::parse(renewed.body)["refresh"]["token"];
    ASSERT_EQ(m_backend.request("GET", "/player/v1/company-preference", bearer(access2)).status,
              200);
    const std::string basic =
        QByteArray(std::string(std::string(kSearchUser) + ":" + kSearchPassword).c_str())
            .toBase64()
            .toStdString();
    ASSERT_EQ(m_backend
                  .request("POST", "/activity-logs/_doc/1", {{"Authorization", "Basic " + basic}},
                           R"({"logType":"Player-Screen"})")
                  .status,
              201);
    ASSERT_EQ(m_backend
                  .request("POST", "/api/9/envelope/?sentry_key=crash-public-key-1",
                           {{"X-Sentry-Auth", "Sentry sentry_key=crash-public-key-1"}},
                           "{\"event_id\":\"e1\"}\n", "application/x-sentry-envelope")
                  .status,
              200);

    const std::string file = readFile(m_backend.recordFile());
    const std::string listed = m_backend.requests().dump();
    ASSERT_FALSE(file.empty());
    for (const std::string& secret :
         {access, refresh, access2, refresh2, std::string(kAccess), std::string(kSearchPassword),
          basic, std::string("crash-public-key-1")}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << "a secret in the record file";
        EXPECT_EQ(listed.find(secret), std::string::npos) << "a secret in the admin record";
    }
    // Hashes still tell which token a request carried.
    const Json schedules = m_backend.requests("schedules/content-layouts");
    ASSERT_EQ(schedules.size(), 1u);
    EXPECT_EQ(schedules[0]["headers"]["Authorization"], "Bearer sha256:" + sha256Hex16(access));
    const Json refreshes = m_backend.requests("auth/refresh-tokens");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]["body"]["refreshToken"], "sha256:" + sha256Hex16(refresh));
    EXPECT_EQ(m_backend.requests("search")[0]["headers"]["Authorization"], "Basic <present>");
}

TEST_F(DevBackendTest, StoresUploadsDocumentsAndCrashReports) {
    Json scenario = baseScenario();
    scenario["crashReports"] = Json{{"publicKey", "key-1"}};
    start(scenario);

    // The screenshot upload: a multipart form with the device field and the image.
    const std::string image = patternBytes(3000, 9);
    const std::string boundary = "----talvo-test-boundary";
    const std::string type = "multipart/form-data; boundary=" + boundary;
    const std::string deviceField = "--" + boundary +
                                    "\r\nContent-Disposition: form-data; name=\"device\"\r\n\r\n"
                                    "lobby\r\n";
    const std::string imagePart = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"snapshot_image\"; "
                                  "filename=\"screenshot.png\"\r\nContent-Type: image/png\r\n\r\n" +
                                  image + "\r\n";
    const std::string end = "--" + boundary + "--\r\n";
    EXPECT_EQ(m_backend
                  .request("PATCH", "/player/v1/snapshot/42", bearer(kAccess),
                           deviceField + imagePart + end, type)
                  .status,
              200);
    EXPECT_EQ(
        m_backend
            .request("PATCH", "/player/v1/snapshot/43", bearer(kAccess), deviceField + end, type)
            .status,
        400);
    const Json uploads = m_backend.state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["requestId"], "42");
    EXPECT_EQ(uploads[0]["device"], "lobby");
    EXPECT_EQ(uploads[0]["filename"], "screenshot.png");
    EXPECT_EQ(uploads[0]["contentType"], "image/png");
    EXPECT_TRUE(readFile(QString::fromStdString(uploads[0]["path"])) == image);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(uploads[0]["path"]))
                    .absolutePath()
                    .startsWith(m_backend.uploadDir()));
    const Json recorded = m_backend.requests("snapshot")[0];
    EXPECT_EQ(recorded["form"]["device"], "lobby");
    EXPECT_EQ(recorded["files"][0]["size"], image.size());

    // The search cluster's document endpoint checks its Basic credentials.
    const auto basic = [](const std::string& credentials) {
        return httplib::Headers{
            {"Authorization",
             "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString()}};
    };
    const std::string good = std::string(kSearchUser) + ":" + kSearchPassword;
    EXPECT_EQ(m_backend.request("POST", "/logs/_doc/1", basic(good), R"({"n":1})").status, 201);
    EXPECT_EQ(m_backend.request("POST", "/logs/_doc/1", basic(good), R"({"n":2})").status, 200);
    EXPECT_EQ(
        m_backend.request("POST", "/logs/_doc/2", basic(std::string(kSearchUser) + ":wrong"), "{}")
            .status,
        401);
    EXPECT_EQ(m_backend.request("POST", "/logs/_doc/3", {}, "{}").status, 401);
    const auto documents = m_backend.request("GET", "/__admin/documents?index=logs");
    ASSERT_EQ(documents.status, 200);
    const Json docs = Json::parse(documents.body);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[1]["document"], (Json{{"n", 2}}));

    // The crash-report endpoint reads the envelope's items, by length and by line.
    const std::string envelope =
        "{\"event_id\":\"ev-7\",\"dsn\":\"https://key-1@localhost/5\"}\n"
        "{\"type\":\"event\",\"length\":10}\n{\"a\":\"\n\"}\n"
        "{\"type\":\"attachment\"}\nline payload\n";
    const auto crash = m_backend.request("POST", "/api/5/envelope/", {}, envelope,
                                         "application/x-sentry-envelope");
    ASSERT_EQ(crash.status, 200) << crash.body;
    EXPECT_EQ(Json::parse(crash.body)["id"], "ev-7");
    EXPECT_EQ(m_backend
                  .request("POST", "/api/5/envelope/", {}, "{\"event_id\":\"ev-8\"}\n",
                           "application/x-sentry-envelope")
                  .status,
              401);
    const Json reports = m_backend.state()["crashReports"];
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["itemTypes"], (Json{"event", "attachment"}));
    EXPECT_EQ(reports[0]["projectId"], "5");
}

TEST_F(DevBackendTest, RefusesABadScenarioAndNamesTheKey) {
    start(baseScenario());
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"schedules", Json::array({Json{{"id", "a"}, {"strat", "+1h"}}})}}, "strat"},
        {Json{{"schedules",
               Json::array({Json{
                   {"id", "a"},
                   {"partitions",
                    Json::array(
                        {Json{{"items", Json::array({Json{{"file", "missing.png"}}})}}})}}})}},
         "missing.png"},
        {Json{{"faults", Json::array({Json{{"endpoint", "schedules"}}})}}, "endpoint"},
        {Json{{"schedules", Json::array({Json{{"id", "a"}, {"start", "tomorrow"}}})}}, "tomorrow"},
        {Json{{"schedules",
               Json::array({Json{
                   {"id", "a"},
                   {"partitions",
                    Json::array(
                        {Json{{"items", Json::array({Json{{"file", "../etc/passwd"}}})}}})}}})}},
         "../etc/passwd"},
    };
    for (const auto& [scenario, named] : cases) {
        std::string error;
        EXPECT_FALSE(m_backend.replaceScenario(scenario, &error)) << scenario.dump();
        EXPECT_NE(error.find(named), std::string::npos) << error;
    }
    // A scenario refused at start ends the program with an error.
    DevBackendProcess other;
    QString error;
    EXPECT_FALSE(other.start(Json{{"unknownKey", 1}}, m_files.path(), &error));
    EXPECT_NE(error.indexOf("code 2"), -1) << error.toStdString();
}

// The demo material and the demo scenario together: what scripts/run shows a newcomer.
TEST(DevBackendDemoTest, DemoContentServesTheDemoScenarioWithAVerifiableUpdate) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = DevBackendProcess::sourceDir() + "/tools/devbackend/make-demo-content";
    QString output;
    ASSERT_EQ(runCommand("bash", {script, dir.path()}, &output), 0) << output.toStdString();
    const QString content = dir.path() + "/content";

    ASSERT_EQ(runCommand("pdfinfo", {content + "/document.pdf"}, &output), 0);
    EXPECT_TRUE(output.contains(QRegularExpression("Pages:\\s+3\\b"))) << output.toStdString();
    ASSERT_EQ(runCommand("ffprobe",
                         {"-v", "error", "-show_entries", "format=duration:stream=codec_name",
                          "-of", "compact", content + "/clip.mp4"},
                         &output),
              0);
    EXPECT_TRUE(output.contains("codec_name=h264")) << output.toStdString();
    EXPECT_TRUE(output.contains("duration=5.0")) << output.toStdString();
    for (const char* name : {"gradient.png", "checker.png", "bars.jpg", "background.png"}) {
        EXPECT_EQ(runCommand("ffprobe", {"-v", "error", content + "/" + name}), 0) << name;
    }
    ASSERT_EQ(runCommand("openssl", {"verify", "-CAfile", dir.path() + "/tls/ca.pem",
                                     dir.path() + "/tls/server.pem"}),
              0);

    // A second run keeps everything; a lost signature is made again.
    const auto modified = [&](const QString& name) {
        return QFileInfo(dir.path() + "/" + name).lastModified();
    };
    const QDateTime pdfTime = modified("content/document.pdf");
    const QDateTime keyTime = modified("keys/update-signing.key");
    QFile::remove(content + "/talvo-update.bin.sig");
    ASSERT_EQ(runCommand("bash", {script, dir.path()}, &output), 0) << output.toStdString();
    EXPECT_EQ(modified("content/document.pdf"), pdfTime);
    EXPECT_EQ(modified("keys/update-signing.key"), keyTime);
    ASSERT_TRUE(QFile::exists(content + "/talvo-update.bin.sig"));

    // The demo scenario over that content: a device activates after two polls, the schedule's
    // files download at their announced sizes, and the offered package verifies with the
    // publisher key.
    DevBackendProcess backend;
    QString error;
    Json demo = Json::parse(
        readFile(DevBackendProcess::sourceDir() + "/tools/devbackend/scenarios/demo.json"));
    ASSERT_TRUE(backend.start(demo, content, &error)) << error.toStdString();
    const std::string activate = Json{{"device_system_id", "demo-device"}}.dump();
    EXPECT_NE(backend.request("POST", "/player/v1/devices/activate", {}, activate).status, 200);
    const auto activated = backend.request("POST", "/player/v1/devices/activate", {}, activate);
    ASSERT_EQ(activated.status, 200);
    const std::string token = Json::parse(activated.body)["tokens"]["access"]["token"];
    const auto listed = backend.request("GET", pagePath(1, 10), bearer(token));
    ASSERT_EQ(listed.status, 200);
    const Json page = Json::parse(listed.body);
    ASSERT_FALSE(page["results"].empty());
    const std::string origin = backend.origin();
    for (const auto& partition : page["results"][0]["contentListDetails"]) {
        for (const auto& item : partition["contentList"]) {
            if (item.contains("html_url")) {
                // A page item: its page and script are served from the files.
                for (const char* key : {"html_url", "script_url"}) {
                    const std::string address = item[key];
                    SCOPED_TRACE(address);
                    ASSERT_EQ(address.rfind(origin, 0), 0u);
                    const auto served = backend.request("GET", address.substr(origin.size()));
                    EXPECT_EQ(served.status, 200);
                    EXPECT_FALSE(served.body.empty());
                }
                continue;
            }
            const std::string url = item["signedUrl"];
            SCOPED_TRACE(url);
            ASSERT_EQ(url.rfind(origin, 0), 0u);
            const auto file = backend.request("GET", url.substr(origin.size()));
            EXPECT_EQ(file.status, 200);
            EXPECT_EQ(file.body.size(), item["file_size"].get<size_t>());
        }
    }
    const std::string package = page["softwareUpdate"]["filePath"];
    const auto packageBytes = backend.request("GET", package.substr(origin.size()));
    const auto signature = backend.request("GET", package.substr(origin.size()) + ".sig");
    ASSERT_EQ(packageBytes.status, 200);
    ASSERT_EQ(signature.status, 200);
    const QString downloaded = dir.path() + "/downloaded.bin";
    {
        QFile out(downloaded);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(packageBytes.body.data(), static_cast<qint64>(packageBytes.body.size()));
        QFile sig(downloaded + ".sig");
        ASSERT_TRUE(sig.open(QIODevice::WriteOnly));
        sig.write(signature.body.data(), static_cast<qint64>(signature.body.size()));
    }
    const QStringList verify = {
        "pkeyutl", "-verify", "-pubin",   "-inkey",   dir.path() + "/keys/update-signing.pub.pem",
        "-rawin",  "-in",     downloaded, "-sigfile", downloaded + ".sig"};
    EXPECT_EQ(runCommand("openssl", verify, &output), 0) << output.toStdString();
    // A package changed by one byte no longer verifies.
    {
        QFile out(downloaded);
        ASSERT_TRUE(out.open(QIODevice::Append));
        out.write("x");
    }
    EXPECT_NE(runCommand("openssl", verify), 0);
    const auto preference = backend.request("GET", "/player/v1/company-preference", bearer(token));
    ASSERT_EQ(preference.status, 200);
    EXPECT_EQ(Json::parse(preference.body)["signedUrl"], origin + "/files/background.png");
    EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
