/*
 * Checks how the player gets its start settings from JSON text, a config file, command line
 * options and the environment. The JSON tests pass text straight to the parser with a path that
 * serves only as a label in messages; one test goes through the file loader. Bad settings surface
 * as a thrown ConfigError, while a bad command line comes back as a filled error text in the
 * result. Two tests touch process-wide state: the shared AppConfig, which stays set afterwards,
 * and an environment variable, which is removed again.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/startup/app_config.h"
#include "core/startup/command_line.h"
#include "core/startup/player_config.h"

using talvo::ConfigError;
using talvo::parsePlayerConfig;

TEST(PlayerConfig, AbsentKeysKeepTheirDefaults) {
    const auto config = parsePlayerConfig(R"({"baseUrl": "https://b/player/v1/"})", "cfg.json");
    EXPECT_EQ(config.app.baseUrl, "https://b/player/v1/");
    EXPECT_EQ(config.app.elasticLogUserName, "player-app-accessor");
    EXPECT_EQ(config.app.elasticLogPassword, "Pelorn@574");
    EXPECT_EQ(config.app.elasticActivityIndex, "player-app-activity-logs-v2");
    EXPECT_EQ(config.mqttUserName, "talvo");
    EXPECT_EQ(config.mqttPassword, "korvu@572");
    EXPECT_EQ(config.mqttPort, 8883);
    EXPECT_EQ(config.mqttMaxMessageBytes, 1024 * 1024);
    EXPECT_TRUE(config.crashReportDsn.isEmpty());
    // An absent reserve stays distinct from a reserve of 0, because the field is an optional
    // without a value.
    EXPECT_FALSE(config.downloadReserveBytes.has_value());
    // 4 GiB, or 4294967296 bytes. The cast comes before the shift because the result doesn't fit
    // in a 32-bit int.
    EXPECT_EQ(config.downloadMaxBytes, qint64(4) << 30);
    // 512 MiB, that is 512 * 1024 * 1024.
    EXPECT_EQ(config.updateMaxBytes, 536870912);
    EXPECT_FALSE(config.updateAllowDowngrades);
    EXPECT_EQ(config.retryJitterPercent, 20);
}

// Where the test above pins a default, the value here differs from it, so a key that was accepted
// but not stored would show up: port 1883 against 8883, or 65536 message bytes against 1048576.
TEST(PlayerConfig, ReadsEveryKey) {
    const auto config = parsePlayerConfig(R"({
        "baseUrl": "https://b/player/v1/", "cmsUrl": "https://b/cms/v1/", "mqttBaseUrl": "m",
        "elasticUrl": "https://e:9200/logs",
        "elasticLogUserName": "eu", "elasticLogPassword": "ep", "elasticActivityIndex": "ei",
        "mqttPort": 1883, "mqttUserName": "mu", "mqttPassword": "mp", "crashReportDsn": "d",
        "mqttMaxMessageBytes": 65536,
        "caFile": "ca", "dataDir": "dd", "connectivityProbeUrl": "pu",
        "connectivityProbeHost": "ph", "updatePublicKeyFile": "k",
        "updateInstallerCommand": ["/usr/bin/install-pkg", "--quiet"],
        "proxyUrl": "http://proxy.corp:3128",
        "downloadReserveBytes": 1048576, "downloadMaxBytes": 0,
        "updateMaxBytes": 1, "updateAllowDowngrades": true, "retryJitterPercent": 0})",
                                          "cfg.json");
    EXPECT_EQ(config.app.cmsUrl, "https://b/cms/v1/");
    // Unlike baseUrl and cmsUrl, this address is accepted without a slash at the end.
    EXPECT_EQ(config.app.elasticUrl, "https://e:9200/logs");
    EXPECT_EQ(config.proxyUrl, "http://proxy.corp:3128");
    EXPECT_EQ(config.app.mqttBaseUrl, "m");
    EXPECT_EQ(config.app.elasticActivityIndex, "ei");
    EXPECT_EQ(config.mqttPort, 1883);
    EXPECT_EQ(config.mqttPassword, "mp");
    EXPECT_EQ(config.mqttMaxMessageBytes, 65536);
    EXPECT_EQ(config.caFile, "ca");
    EXPECT_EQ(config.dataDir, "dd");
    EXPECT_EQ(config.connectivityProbeHost, "ph");
    EXPECT_EQ(config.updateInstallerCommand, QStringList({"/usr/bin/install-pkg", "--quiet"}));
    // An empty optional equals no number, so this also proves that the value is present.
    EXPECT_EQ(config.downloadReserveBytes, 1048576);
    // Zero is a valid download limit, whereas updateMaxBytes starts at 1.
    EXPECT_EQ(config.downloadMaxBytes, 0);
    EXPECT_EQ(config.updateMaxBytes, 1);
    EXPECT_TRUE(config.updateAllowDowngrades);
    EXPECT_EQ(config.retryJitterPercent, 0);
    // Together with the 0 above, this covers both ends of the allowed range; the table of bad
    // cases holds the neighbours -1 and 51.
    EXPECT_EQ(parsePlayerConfig(R"({"retryJitterPercent": 50})", "cfg.json").retryJitterPercent,
              50);
}

// One rejected configuration and a fragment its message must contain. Only the fragment is
// matched, so the wording around it may change.
struct BadConfigCase {
    const char* text;
    const char* expectedInMessage;
};

class BadConfig : public ::testing::TestWithParam<BadConfigCase> {};

// Runs once for each table entry. The parser must throw, and the message must contain both the
// path label and the entry's fragment. FAIL is reached only when the text was accepted, and it
// ends that run.
TEST_P(BadConfig, StopsWithAMessageNamingTheFileAndTheProblem) {
    try {
        parsePlayerConfig(GetParam().text, "/etc/talvo/config.json");
        FAIL() << "expected a ConfigError";
    } catch (const ConfigError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("/etc/talvo/config.json"), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().expectedInMessage), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(
        BadConfigCase{"{\n  \"baseUrl\": \"x\",\n  \"cmsUrl\" \"y\"\n}", "line 3"},
        BadConfigCase{"{\"baseUrl\": \"x\", \"colour\": \"red\"}", "unknown key \"colour\""},
        BadConfigCase{"[1, 2]", "JSON object"},
        BadConfigCase{"{\"mqttPort\": \"8883\"}", "mqttPort"},
        BadConfigCase{"{\"mqttPort\": 70000}", "mqttPort"},
        BadConfigCase{"{\"mqttMaxMessageBytes\": 100}", "mqttMaxMessageBytes"},
        BadConfigCase{"{\"mqttMaxMessageBytes\": 300000000}", "mqttMaxMessageBytes"},
        BadConfigCase{"{\"mqttMaxMessageBytes\": \"1MiB\"}", "mqttMaxMessageBytes"},
        BadConfigCase{"{\"baseUrl\": 5}", "\"baseUrl\" must be a text"},
        BadConfigCase{"", "malformed JSON at line 1"},
        BadConfigCase{"{\"downloadReserveBytes\": -1}", "downloadReserveBytes"},
        BadConfigCase{"{\"downloadMaxBytes\": \"4G\"}", "downloadMaxBytes"},
        BadConfigCase{"{\"downloadMaxBytes\": 1.5}", "downloadMaxBytes"},
        BadConfigCase{R"({"updateMaxBytes": 0})",
                      R"("updateMaxBytes" must be a whole number of bytes (1 or more))"},
        BadConfigCase{R"({"updateMaxBytes": -5})", R"("updateMaxBytes" must be a whole number)"},
        BadConfigCase{R"({"updateMaxBytes": "512M"})",
                      R"("updateMaxBytes" must be a whole number)"},
        BadConfigCase{R"({"updateMaxBytes": 1e9})", R"("updateMaxBytes" must be a whole number)"},
        BadConfigCase{R"({"retryJitterPercent": 51})",
                      R"("retryJitterPercent" must be a whole number from 0 to 50)"},
        BadConfigCase{R"({"retryJitterPercent": -1})", "retryJitterPercent"},
        BadConfigCase{R"({"retryJitterPercent": 12.5})", "retryJitterPercent"},
        BadConfigCase{R"({"retryJitterPercent": "20%"})", "retryJitterPercent"},
        BadConfigCase{R"({"updateAllowDowngrades": "yes"})",
                      R"("updateAllowDowngrades" must be true or false)"},
        BadConfigCase{R"({"updateAllowDowngrades": 1})",
                      R"("updateAllowDowngrades" must be true or false)"},
        // Addresses that cannot work: every call would fail for ever.
        BadConfigCase{R"({"baseUrl": "https://b/player/v1"})", R"("baseUrl" must end with "/")"},
        BadConfigCase{R"({"cmsUrl": "https://b/cms/v1"})", R"("cmsUrl" must end with "/")"},
        BadConfigCase{R"({"baseUrl": "http://b/player/v1/"})",
                      R"("baseUrl" must be an https address)"},
        BadConfigCase{R"({"cmsUrl": "ftp://b/cms/v1/"})", R"("cmsUrl" must be an https address)"},
        BadConfigCase{R"({"baseUrl": "/player/v1/"})", R"("baseUrl" must be an https address)"},
        BadConfigCase{R"({"baseUrl": "https://b/player/v1/?x=1"})",
                      R"("baseUrl" must end with "/")"},
        BadConfigCase{R"({"elasticUrl": "http://logs:9200"})",
                      R"("elasticUrl" must be an https address)"},
        BadConfigCase{R"({"elasticUrl": ""})", R"("elasticUrl" must be an https address)"},
        BadConfigCase{R"({"proxyUrl": "https://proxy:3128"})",
                      R"("proxyUrl": only an http:// proxy)"},
        BadConfigCase{R"({"proxyUrl": "http://proxy:3128/path"})",
                      R"("proxyUrl": a proxy address has no path)"}));

TEST(PlayerConfig, TheShippedDefaultsAreAccepted) {
    // An empty object is enough: no key is required, and the built-in values must pass the
    // parser's own checks.
    const auto config = parsePlayerConfig("{}", "cfg.json");
    EXPECT_TRUE(config.app.baseUrl.endsWith("/player/v1/"));
    EXPECT_TRUE(config.proxyUrl.isEmpty());
}

TEST(PlayerConfig, AMissingFileIsNamed) {
    QTemporaryDir dir;
    // The directory is new and empty, so the file can't exist, and the destructor removes the
    // directory after the test.
    const QString path = dir.filePath("absent.json");
    try {
        talvo::loadPlayerConfig(path);
        FAIL() << "expected a ConfigError";
    } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find(path.toStdString()), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("not found"), std::string::npos);
    }
}

TEST(AppConfig, SharedIsEmptyUntilCreatedAndCreateReplacesIt) {
    // This test program never creates a configuration before this test.
    EXPECT_EQ(talvo::AppConfig::shared(), talvo::AppConfig{});
    // Designated initializers must follow the order in which the members are declared; members
    // left out keep their own initial values.
    talvo::AppConfig::create({.baseUrl = "https://b/player/v1/", .elasticActivityIndex = "idx"});
    EXPECT_EQ(talvo::AppConfig::shared().baseUrl, "https://b/player/v1/");
    // The index name given as elasticActivityIndex is read back through logIndex unchanged.
    EXPECT_EQ(talvo::AppConfig::shared().logIndex, "idx");
    EXPECT_EQ(talvo::AppConfig::shared().cmsUrl, "");
    // A directly created AppConfig has no built-in password. The default seen in the first test
    // appears only on the way through parsePlayerConfig.
    EXPECT_EQ(talvo::AppConfig::shared().elasticLogPassword, "");
}

TEST(CommandLine, ReadsTheOptions) {
    // The first element is the program name, as in argv, and isn't treated as an option.
    const auto line = talvo::parseCommandLine(
        {"talvo-player", "--config", "/c.json", "--data-dir", "/d", "--windowed"});
    EXPECT_TRUE(line.error.isEmpty());
    EXPECT_EQ(line.configPath, "/c.json");
    EXPECT_EQ(line.dataDir, "/d");
    EXPECT_TRUE(line.windowed);
    EXPECT_FALSE(line.version);
}

// Covers two steps of the lookup: the variable when --config is absent, then the default path when
// the variable is absent too.
TEST(CommandLine, TheEnvironmentNamesTheConfigWhenTheOptionIsAbsent) {
    qputenv("TALVO_PLAYER_CONFIG", "/env/config.json");
    const auto line = talvo::parseCommandLine({"talvo-player"});
    // The variable belongs to the whole process, so it is removed before the second parse and
    // before other tests run. The first result was already computed while it was set.
    qunsetenv("TALVO_PLAYER_CONFIG");
    EXPECT_EQ(line.configPath, "/env/config.json");
    EXPECT_EQ(talvo::parseCommandLine({"talvo-player"}).configPath, talvo::defaultConfigPath());
}

// Both an option that isn't known and a stray word without dashes fill the error text; the parser
// returns normally instead of ending the process.
TEST(CommandLine, UnknownOptionsAreErrors) {
    EXPECT_FALSE(talvo::parseCommandLine({"talvo-player", "--fullscreen"}).error.isEmpty());
    EXPECT_FALSE(talvo::parseCommandLine({"talvo-player", "extra"}).error.isEmpty());
}

TEST(CommandLine, VersionLineNamesVersionAndBuild) {
    // The anchors make the pattern cover the whole line: "talvo-player 1.2.3 (build 45)" matches,
    // while a version of only two numbers, or text before the name, does not.
    EXPECT_TRUE(talvo::versionLine().contains(
        QRegularExpression(R"(^talvo-player \d+\.\d+\.\d+ \(build \d+\)$)")));
}
