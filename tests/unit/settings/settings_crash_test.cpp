#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <random>
#include <thread>

#include "core/settings/cache_helper.h"
#include "core/startup/paths.h"
#include "settings_test_support.h"
#include "support/qt_test_app.h"

using talvo::CacheHelper;
using talvo::Paths;
namespace prefs = talvo::prefs;

namespace {

const QString kCounter = QStringLiteral("crashTestCounter");

// Large enough that a write takes a while, so kills land in the middle of writes.
QString logsFor(int n) {
    return QStringLiteral("{\"doc\":%1},").arg(n).repeated(20000);
}
QString tokenFor(int n) {
    return QStringLiteral("crash-token-%1-abcdefgh").arg(n);
}

// Writes generation after generation, each one a whole set of related values, until killed.
// After each generation is on disk its number goes down `report`.
[[noreturn]] void writeForever(int report) {
    if (!CacheHelper::init()) {
        ::_exit(3);
    }
    int n = CacheHelper::getString(kCounter, QStringLiteral("-1")).toInt() + 1;
    for (;; ++n) {
        CacheHelper::savePrefs(kCounter, QString::number(n));
        CacheHelper::savePrefs(prefs::kStoredLogs, logsFor(n));
        CacheHelper::savePrefs(prefs::kBearerToken, tokenFor(n));
        CacheHelper::savePrefs(prefs::kIsActivate, n % 2 == 0);
        if (!CacheHelper::flush() || ::write(report, &n, sizeof n) != sizeof n) {
            ::_exit(4);
        }
    }
}

TEST(SettingsCrash, KilledWriterLeavesTheOldOrTheNewFileNeverATornOne) {
    talvo::test::qtApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Paths::setDataDir(dir.path());
    CacheHelper::close();

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterUs(0, 60000);

    for (int round = 0; round < 40; ++round) {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            writeForever(pipe[1]);
        }
        ::close(pipe[1]);
        // Once a generation is on disk the writer is busy with the next: kill it somewhere in
        // the writes that follow.
        int written = -1;
        const bool reported = ::read(pipe[0], &written, sizeof written) == sizeof written;
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(random)));
        ::kill(child, SIGKILL);
        ::close(pipe[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(reported && WIFSIGNALED(status))
            << "writer stopped by itself, status " << status;

        ASSERT_TRUE(CacheHelper::init()) << "round " << round << ": the file is damaged";
        const int n = CacheHelper::getString(kCounter, QStringLiteral("-1")).toInt();
        ASSERT_GE(n, written) << "round " << round << ": a generation on disk was lost";
        if (n >= 0) {
            // Every value of the file belongs to the same generation.
            EXPECT_EQ(CacheHelper::getString(prefs::kStoredLogs), logsFor(n)) << "round " << round;
            EXPECT_EQ(CacheHelper::getString(prefs::kBearerToken), tokenFor(n))
                << "round " << round;
            EXPECT_EQ(CacheHelper::getBool(prefs::kIsActivate), n % 2 == 0) << "round " << round;
        }
        CacheHelper::close();
    }

    // Nothing was set aside, and no half-written temporary file is left behind.
    const QStringList files = talvo::test::filesUnder(dir.path());
    for (const QString& path : files) {
        const QString name = QFileInfo(path).fileName();
        EXPECT_TRUE(name == QStringLiteral("settings.json") ||
                    name == QStringLiteral("settings.key"))
            << path.toStdString();
    }
}

}  // namespace
