// The device identity, the start screen's decision, the layout rule and the start-up log.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <memory>
#include <optional>

#include "core/activation/activation_layout.h"
#include "core/activation/app_start_log.h"
#include "core/activation/device_identity.h"
#include "core/activation/splash_decision.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/telemetry/activity_logger.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

namespace talvo {
namespace {

using test::FakeClock;
using test::FakeTimers;

// Each test gets a data folder and a settings file of its own, so an identity or flag saved by one
// test can't reach the next. The setters are static, which is why SetUp must point them at the new
// folder before a test body calls DeviceIdentity, SplashDecision or AppStartLog.
class SettingsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApp();
        // A fatal failure here leaves SetUp and skips the test body, so no path is ever set from
        // an invalid folder. TearDown still runs.
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
    }
    // The settings are closed while their folder still exists: m_dir is destroyed, and its folder
    // removed, only after TearDown.
    void TearDown() override { CacheHelper::close(); }

    // A file that can't be opened reads as empty, the same as an empty file, so a caller that
    // expects content also proves that the file is there.
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
};

using DeviceIdentityTest = SettingsFixture;

TEST_F(DeviceIdentityTest, FirstStartMakesARandomUuidSavesItAndWritesTheIdentityFile) {
    EXPECT_EQ(DeviceIdentity::stored(), QString());
    const QString identity = DeviceIdentity::ensure();

    // 36 characters are 32 hex digits and 4 hyphens; the braces that QUuid adds by default would
    // make it 38.
    ASSERT_EQ(identity.size(), 36);
    const QUuid uuid(identity);
    EXPECT_FALSE(uuid.isNull());
    EXPECT_EQ(uuid.version(), QUuid::Random);
    EXPECT_EQ(uuid.variant(), QUuid::DCE);
    EXPECT_EQ(CacheHelper::getString(QStringLiteral("uuIdRandomGenerate")), identity);

    EXPECT_EQ(Paths::identityFile(), m_dir.path() + "/Talva/keyStore/xml/keepme.xml");
    const QByteArray file = readFile(Paths::identityFile());
    // The comparison is byte for byte, so the four-space indent and the final newline are part of
    // the format.
    EXPECT_EQ(file, QByteArray("<root>\n    <child>") + identity.toLatin1() +
                        QByteArray("</child>\n</root>\n"));
}

TEST_F(DeviceIdentityTest, ASecondStartKeepsTheIdentityAndDoesNotRewriteTheFile) {
    const QString first = DeviceIdentity::ensure();
    // Mark the file: a rewrite would replace the mark.
    QFile file(Paths::identityFile());
    // Opening with WriteOnly truncates the file, so it then holds only the mark. The folder exists
    // because the first ensure() made it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("marked");
    file.close();

    EXPECT_EQ(DeviceIdentity::ensure(), first);
    EXPECT_EQ(readFile(Paths::identityFile()), QByteArray("marked"));
}

TEST_F(DeviceIdentityTest, EveryNewIdentityReplacesTheFileAndDiffersFromTheLast) {
    const QString first = DeviceIdentity::generateUuId();
    const QString second = DeviceIdentity::generateUuId();
    EXPECT_NE(first, second);
    EXPECT_TRUE(readFile(Paths::identityFile()).contains(second.toLatin1()));
    // The new identity takes the place of the old one and isn't appended. The check before this
    // one rules out a missing file, which would pass here too.
    EXPECT_FALSE(readFile(Paths::identityFile()).contains(first.toLatin1()));
}

TEST_F(DeviceIdentityTest, AnIdentityFolderThatCannotBeMadeKeepsTheIdentityInTheSettings) {
    // A file where the "Talva" folder should be.
    QFile blocker(m_dir.filePath(QStringLiteral("Talva")));
    // With a plain file under that name, the directories below it can't be created, so writing the
    // identity file has to fail.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const QString identity = DeviceIdentity::ensure();
    EXPECT_EQ(identity.size(), 36);
    // The failed write neither stops ensure() nor loses the value: what it returned is what the
    // settings hold.
    EXPECT_EQ(DeviceIdentity::stored(), identity);
    EXPECT_FALSE(QFileInfo::exists(Paths::identityFile()));
}

// --- start screen ---------------------------------------------------------------------------

struct SplashCase {
    const char* name;
    // An absent flag and a stored false are separate cases, although both lead to the same route.
    std::optional<QVariant> flag;  // nothing: absent
    const char* route;
};

class SplashDecisionTest : public SettingsFixture,
                           public ::testing::WithParamInterface<SplashCase> {
  protected:
    FakeClock m_clock;
    // Built from m_clock, so it must be declared after it: members are initialised in the order of
    // declaration.
    FakeTimers m_timers{m_clock};
};

TEST_P(SplashDecisionTest, GoesToTheRouteOfTheStoredFlagAfterThreeSeconds) {
    if (GetParam().flag) {
        // Saved before start(), because the flag is read there and not when the timer fires.
        CacheHelper::savePrefs(QStringLiteral("is_activate"), *GetParam().flag);
    }
    QStringList routes;
    SplashDecision decision(m_timers, [&](const QString& route) { routes << route; });
    decision.start();

    // 2999 ms plus 1 ms pins the delay to exactly 3000 ms: nothing may happen one millisecond
    // earlier.
    m_timers.advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(routes.isEmpty());
    m_timers.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(routes, QStringList{QString::fromLatin1(GetParam().route)});
    // Another minute brings no second route, so the timer fires once and doesn't repeat.
    m_timers.advance(60.0);
    EXPECT_EQ(routes.size(), 1);
}

// QVariant's own toBool() turns the text "true" into true, so the TextTrue case fails if the flag
// is read by plain conversion instead of by its type.
INSTANTIATE_TEST_SUITE_P(Flags, SplashDecisionTest,
                         ::testing::Values(SplashCase{"Absent", std::nullopt, "UUID_VALIDATION"},
                                           SplashCase{"False", QVariant(false), "UUID_VALIDATION"},
                                           SplashCase{"True", QVariant(true), "VIDEO_PLAYER"},
                                           // A text is not a truth value.
                                           SplashCase{"TextTrue", QVariant(QStringLiteral("true")),
                                                      "UUID_VALIDATION"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

class SplashDecisionRules : public SettingsFixture {
  protected:
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
};

TEST_F(SplashDecisionRules, TheFlagIsReadOnceWhenTheScreenStarts) {
    QStringList routes;
    SplashDecision decision(m_timers, [&](const QString& route) { routes << route; });
    decision.start();
    m_timers.advance(1.0);
    CacheHelper::setBool(QStringLiteral("is_activate"), true);
    // This brings the time to 4 s, past the 3 s mark. The flag turned true at 1 s, yet the route
    // is still that of the absent flag seen at start().
    m_timers.advance(3.0);
    EXPECT_EQ(routes, QStringList{QStringLiteral("UUID_VALIDATION")});
}

TEST_F(SplashDecisionRules, AScreenRemovedBeforeItsTimerFiresDoesNotNavigate) {
    QStringList routes;
    auto decision =
        std::make_unique<SplashDecision>(m_timers, [&](const QString& route) { routes << route; });
    decision->start();
    m_timers.advance(2.0);
    // The callback captures routes by reference and the timer outlives the decision, so
    // destruction has to cancel it. The pending count of 0 shows that it was removed, not just
    // ignored.
    decision.reset();
    m_timers.advance(10.0);
    EXPECT_TRUE(routes.isEmpty());
    EXPECT_EQ(m_timers.pendingCount(), 0);
}

TEST_F(SplashDecisionRules, TheIdentityLineIsTheStoredIdentityOrEmpty) {
    EXPECT_EQ(SplashDecision::identityLine(), QString());
    const QString identity = DeviceIdentity::ensure();
    EXPECT_EQ(SplashDecision::identityLine(), identity);
}

// --- layout ---------------------------------------------------------------------------------

struct LayoutCase {
    double width;
    double height;
    double ratio;
    const char* mode;
};

class ActivationLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ActivationLayoutTest, ChoosesFlatOnlyForWideLowScreens) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(ActivationLayout::layoutMode(c.width, c.height, c.ratio), QLatin1String(c.mode))
        << c.width << "x" << c.height << " @" << c.ratio;
}

// Width and height are divided by the ratio before the choice. The cases mark the limits: 900 wide
// is normal and 901 is flat, while a height of 900 is still flat and 1080 is not. A ratio of 0
// gives the same result as 1 for 1366x768.
INSTANTIATE_TEST_SUITE_P(
    Screens, ActivationLayoutTest,
    ::testing::Values(LayoutCase{1366, 768, 1, "flat"}, LayoutCase{1920, 1080, 1, "normal"},
                      LayoutCase{1920, 900, 1, "flat"}, LayoutCase{900, 600, 1, "normal"},
                      LayoutCase{901, 900, 1, "flat"},
                      // 1920x1080 logical at ratio 1.25: 1536x864.
                      LayoutCase{1920, 1080, 1.25, "flat"},
                      // 1366x768 at ratio 2: 683x384.
                      LayoutCase{1366, 768, 2, "normal"}, LayoutCase{1080, 1920, 1, "normal"},
                      LayoutCase{1366, 768, 0, "flat"}));

// --- start-up log ---------------------------------------------------------------------------

class RecordingLogger final : public ActivityLogger {
  public:
    // Keeps the documents in the order they were sent, so a test can check both their number and
    // their content.
    void elasticLogFunction(const nlohmann::ordered_json& document) override {
        documents.push_back(document);
    }
    std::vector<nlohmann::ordered_json> documents;
};

using AppStartLogTest = SettingsFixture;

TEST_F(AppStartLogTest, TheDocumentCarriesTheDeviceTheIndexAndTheUtcTime) {
    AppConfig::Settings settings;
    settings.elasticActivityIndex = QStringLiteral("player-app-activity-logs-v2");
    AppConfig::create(settings);
    CacheHelper::setString(QStringLiteral("id"), QStringLiteral("dev-1"));
    FakeClock clock(
        QDateTime::fromString(QStringLiteral("2026-03-01T10:20:30.450Z"), Qt::ISODateWithMs));

    const auto document = AppStartLog::document(clock);
    const nlohmann::ordered_json expected = {
        {"logType", "Splash-Screen"},
        {"activityType", "Application On"},
        {"logStatus", "INFO"},
        {"deviceId", "dev-1"},
        {"company", ""},
        {"deviceStatus", "TALVO-Player Started"},
        {"logIndex", "player-app-activity-logs-v2"},
        {"currentTime", "2026-03-01T10:20:30.450Z"},
    };
    // Comparing the dumped text makes the order of the keys count as well as their values. The
    // company is empty because this test stores none.
    EXPECT_EQ(document.dump(), expected.dump());
    // The configuration is static and outlives the test, so the defaults are put back. The check
    // above is non-fatal, so this line runs even when it fails.
    AppConfig::create({});
}

TEST_F(AppStartLogTest, IsSentOncePerProcess) {
    FakeClock clock;
    RecordingLogger first;
    RecordingLogger second;
    // No other test of this program sends it.
    EXPECT_TRUE(AppStartLog::sendOnce(first, clock));
    // A different logger is refused too, so the mark belongs to the process and not to the logger.
    // A second run of this test in the same process would therefore fail at its first call.
    EXPECT_FALSE(AppStartLog::sendOnce(second, clock));
    EXPECT_FALSE(AppStartLog::sendOnce(first, clock));
    ASSERT_EQ(first.documents.size(), 1U);
    EXPECT_EQ(first.documents[0]["activityType"], "Application On");
    EXPECT_TRUE(second.documents.empty());
}

}  // namespace
}  // namespace talvo
