#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "core/runtime/error_guard.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/startup/start_sequence.h"
#include "core/store/local_data_base.h"
#include "support/qt_test_app.h"

namespace {

class StartSequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        talvo::test::qtApp();
        ASSERT_TRUE(m_dir.isValid());
        talvo::Paths::setDataDir(m_dir.path());
        m_previous = talvo::ErrorGuard::setHandler(
            [this](const talvo::CapturedError& error) { m_reported.push_back(error); });
        m_config.app.baseUrl = QStringLiteral("https://backend.test/player/v1/");
        m_config.app.elasticActivityIndex = QStringLiteral("activity-index");
    }
    void TearDown() override {
        talvo::ErrorGuard::setHandler(m_previous);
        talvo::CacheHelper::close();
    }

    QTemporaryDir m_dir;
    talvo::PlayerConfig m_config;
    std::vector<talvo::CapturedError> m_reported;
    talvo::ErrorGuard::Handler m_previous;
};

TEST_F(StartSequenceTest, RunsEveryStepInOrderAndHandsOverToTheScreens) {
    bool screensStarted = false;
    bool databaseExistedWhenScreensStarted = false;
    talvo::StartSequence sequence;
    const bool ok = sequence.run(m_config, [&] {
        screensStarted = true;
        databaseExistedWhenScreensStarted = QFile::exists(talvo::LocalDataBase::defaultFilePath());
    });
    EXPECT_TRUE(ok) << sequence.error().toStdString();
    EXPECT_TRUE(screensStarted);
    EXPECT_TRUE(databaseExistedWhenScreensStarted);
    EXPECT_TRUE(sequence.failedStep().isEmpty());
    EXPECT_TRUE(talvo::CacheHelper::isOpen());
    EXPECT_EQ(talvo::AppConfig::shared().baseUrl, "https://backend.test/player/v1/");
    EXPECT_EQ(talvo::AppConfig::shared().logIndex, "activity-index");
    EXPECT_TRUE(talvo::LocalDataBase::defaultFilePath().startsWith(m_dir.path() + "/databases/"));
    EXPECT_TRUE(m_reported.empty());
}

TEST_F(StartSequenceTest, ADatabaseThatCannotBeOpenedStopsBeforeTheScreensAndIsReported) {
    // A folder where the database file should be cannot be opened (nor is it a corrupt file).
    ASSERT_TRUE(QDir().mkpath(talvo::LocalDataBase::defaultFilePath()));
    bool screensStarted = false;
    talvo::StartSequence sequence;
    EXPECT_FALSE(sequence.run(m_config, [&] { screensStarted = true; }));
    EXPECT_FALSE(screensStarted);
    EXPECT_EQ(sequence.failedStep(), "database");
    ASSERT_EQ(m_reported.size(), 1u);
    EXPECT_EQ(m_reported[0].where, "database");
}

TEST_F(StartSequenceTest, AnUnreadableCaFileStopsAtTheHttpsStep) {
    m_config.caFile = m_dir.filePath(QStringLiteral("missing-ca.pem"));
    bool screensStarted = false;
    talvo::StartSequence sequence;
    EXPECT_FALSE(sequence.run(m_config, [&] { screensStarted = true; }));
    EXPECT_FALSE(screensStarted);
    EXPECT_EQ(sequence.failedStep(), "https");
    EXPECT_TRUE(sequence.error().contains("missing-ca.pem"));
}

}  // namespace
