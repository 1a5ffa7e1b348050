// The real player under a service manager (a notification socket bound here, as systemd binds
// one): "READY=1" once its first screen is up, "STATUS=" lines as its route changes, and
// "WATCHDOG=1" at half of WATCHDOG_USEC from its user-interface thread. While that thread alone is
// held (the test stops it with ptrace; the player's other threads run on), the pings stop; once
// it runs again, they come back.

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_test.h"
#include "player_process.h"
#include "support/notify_socket.h"
#include "support/qt_test_app.h"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

// A notification socket and a thread that records every message with the time it came.
class NotificationRecorder {
  public:
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    NotificationRecorder() {
        if (m_socket.bound()) {
            m_reader = std::thread([this] {
                while (!m_stop) {
                    const QByteArray message = m_socket.receive(100);
                    if (!message.isEmpty()) {
                        const std::lock_guard<std::mutex> lock(m_mutex);
                        m_messages.push_back({Clock::now(), message.toStdString()});
                    }
                }
            });
        }
    }
    ~NotificationRecorder() {
        m_stop = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    bool bound() const { return m_socket.bound(); }
    QString path() const { return m_socket.path(); }

    std::vector<Message> messages() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // Messages that hold `line` as one of their lines, received in [from, to).
    int count(const std::string& line, Clock::time_point from = Clock::time_point::min(),
              Clock::time_point to = Clock::time_point::max()) const {
        int n = 0;
        for (const Message& m : messages()) {
            if (m.at >= from && m.at < to &&
                ("\n" + m.text + "\n").find("\n" + line + "\n") != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    // The first message that holds a line starting with `prefix`, or "".
    std::string firstWith(const std::string& prefix) const {
        for (const Message& m : messages()) {
            if (("\n" + m.text).find("\n" + prefix) != std::string::npos) {
                return m.text;
            }
        }
        return {};
    }

  private:
    test::NotifySocket m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
};

// The state letter of one thread of a process ("t": stopped by a tracer).
char threadState(qint64 pid, qint64 tid) {
    QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return '?';
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() ? '?' : text.at(close + 2);
}

// Other threads of the process that are running or waiting (not stopped).
int otherLiveThreads(qint64 pid) {
    int live = 0;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        const char state = threadState(pid, task.toLongLong());
        if (task.toLongLong() != pid && (state == 'S' || state == 'R' || state == 'D')) {
            ++live;
        }
    }
    return live;
}

class ServiceNotifyTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        ASSERT_TRUE(m_dir.isValid());
        // Nothing answers: the player goes from its start screen to activation.
        ASSERT_TRUE(
            test::writeUnreachableBackendConfig(m_dir.filePath(QStringLiteral("config.json"))));
    }

    QTemporaryDir m_dir;
    test::PlayerProcess m_player;
};

TEST_F(ServiceNotifyTest, ReadyAfterTheFirstFrameAndPingsOnlyWhileTheInterfaceThreadRuns) {
    NotificationRecorder manager;
    ASSERT_TRUE(manager.bound());
    QProcessEnvironment env;
    env.insert(QStringLiteral("NOTIFY_SOCKET"), manager.path());
    env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("2000000"));  // a ping a second
    // The manager names its main process, which starts the player: as with the kiosk's
    // compositor, that is the player's parent, here this test.
    env.insert(QStringLiteral("WATCHDOG_PID"), QString::number(::getpid()));
    ASSERT_TRUE(m_player.start(m_dir.filePath(QStringLiteral("config.json")),
                               m_dir.filePath(QStringLiteral("data")), env));

    ASSERT_TRUE(test::waitFor([&] { return manager.count("READY=1") > 0; }, 60'000))
        << m_player.output().toStdString();
    // Ready once the screens drew: the first frame was shown, and the start screen is up.
    EXPECT_TRUE(m_player.waitForOutput(QStringLiteral("first frame shown"), 5'000));
    EXPECT_TRUE(m_player.output().contains(QStringLiteral("route: SPLASH")));
    EXPECT_EQ(manager.count("READY=1"), 1);
    EXPECT_NE(manager.firstWith("READY=1").find("STATUS=SPLASH: no schedule, online"),
              std::string::npos)
        << manager.firstWith("READY=1");
    // The status follows the route: with no backend, the start screen leads to activation.
    EXPECT_TRUE(test::waitFor(
        [&] { return manager.count("STATUS=UUID_VALIDATION: no schedule, online") == 1; }, 30'000));

    // Pings while the interface thread turns.
    const Clock::time_point runFrom = Clock::now();
    test::waitFor([] { return false; }, 4'000);
    EXPECT_GE(manager.count("WATCHDOG=1", runFrom), 2);

    // Hold the interface thread alone.
    const auto pid = static_cast<pid_t>(m_player.pid());
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    }
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(test::waitFor([&] { return threadState(pid, pid) == 't'; }, 10'000));
    const Clock::time_point heldFrom = Clock::now();
    test::waitFor([] { return false; }, 4'000);
    const Clock::time_point heldTo = Clock::now();
    EXPECT_GT(otherLiveThreads(pid), 0);  // only the interface thread was held
    ASSERT_EQ(::ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0) << std::strerror(errno);
    // A ping already on its way when the thread stopped may still arrive at the start.
    EXPECT_EQ(manager.count("WATCHDOG=1", heldFrom + std::chrono::milliseconds(300), heldTo), 0);

    // Running again, it pings again.
    EXPECT_TRUE(test::waitFor([&] { return manager.count("WATCHDOG=1", heldTo) >= 2; }, 10'000));
    EXPECT_EQ(m_player.stop(), 0) << m_player.output().toStdString();
}

}  // namespace
}  // namespace talvo
