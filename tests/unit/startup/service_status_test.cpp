// The service manager's side of the player: status lines, readiness and watchdog pings, through a
// recording notifier in virtual time, and through libsystemd to a bound notification socket.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QByteArray>
#include <QList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/startup/service_status.h"
#include "platform/service_notifier.h"
#include "support/fake_clock.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

class RecordingNotifier final : public ServiceNotifier {
  public:
    bool notify(const QByteArray& assignments) override {
        sent.append(assignments);
        return true;
    }
    std::chrono::microseconds watchdogTimeout() const override { return timeout; }

    int count(const QByteArray& message) const { return static_cast<int>(sent.count(message)); }

    QList<QByteArray> sent;
    std::chrono::microseconds timeout{0};
};

class ServiceStatusTest : public ::testing::Test {
  protected:
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    RecordingNotifier m_notifier;
};

TEST_F(ServiceStatusTest, PingsAtHalfTheWatchdogTimeOut) {
    m_notifier.timeout = 30s;
    ServiceStatus status(m_notifier, m_timers);
    EXPECT_EQ(status.startWatchdog(), 15s);
    m_timers.advance(14.9);
    EXPECT_EQ(m_notifier.count("WATCHDOG=1"), 0);
    m_timers.advance(0.1);
    EXPECT_EQ(m_notifier.count("WATCHDOG=1"), 1);
    m_timers.advance(60.0);
    EXPECT_EQ(m_notifier.count("WATCHDOG=1"), 5);
}

TEST_F(ServiceStatusTest, WithoutAWatchdogNothingIsPinged) {
    ServiceStatus status(m_notifier, m_timers);
    EXPECT_EQ(status.startWatchdog(), 0ms);
    m_timers.advance(3600.0);
    EXPECT_TRUE(m_notifier.sent.isEmpty());
    EXPECT_EQ(m_timers.pendingCount(), 0);
}

TEST_F(ServiceStatusTest, ReadyIsSentOnceWithTheStatusAndChangesFollow) {
    ServiceStatus status(m_notifier, m_timers);
    status.setRoute("SPLASH");
    status.ready();
    status.ready();
    status.setRoute("VIDEO_PLAYER");
    status.setSchedule("Lobby");
    status.setSchedule("Lobby");  // no change, nothing sent
    status.setOnline(false);
    status.setSchedule("");
    EXPECT_EQ(m_notifier.sent,
              (QList<QByteArray>{"STATUS=SPLASH: no schedule, online",
                                 "READY=1\nSTATUS=SPLASH: no schedule, online",
                                 "STATUS=VIDEO_PLAYER: no schedule, online",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, online",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, offline",
                                 "STATUS=VIDEO_PLAYER: no schedule, offline"}));
}

TEST_F(ServiceStatusTest, AScheduleNameCannotAddAssignmentsOfItsOwn) {
    // A schedule name comes from the backend; each line of a notification is an assignment.
    ServiceStatus status(m_notifier, m_timers);
    status.setSchedule(QStringLiteral("Lobby\nREADY=1\r\nWATCHDOG=trigger") + QChar(0x85) +
                       QStringLiteral("MAINPID=1") + QChar(0x2028) + QStringLiteral("X=1"));
    ASSERT_EQ(m_notifier.sent.size(), 1);
    const QByteArray sent = m_notifier.sent.first();
    EXPECT_FALSE(sent.contains('\n'));
    EXPECT_FALSE(sent.contains('\r'));
    EXPECT_FALSE(QString::fromUtf8(sent).contains(QChar(0x2028)));
    EXPECT_FALSE(QString::fromUtf8(sent).contains(QChar(0x85)));
    EXPECT_TRUE(
        sent.startsWith("STATUS=starting: \"Lobby READY=1  WATCHDOG=trigger MAINPID=1 X=1\""));
    EXPECT_FALSE(status.isReady());

    const QString longName(500, u'x');
    const QString shown = ServiceStatus::oneLine(longName);
    EXPECT_EQ(shown.size(), ServiceStatus::kMaxNameLength);
    EXPECT_EQ(shown.back(), QChar(0x2026));
    EXPECT_EQ(ServiceStatus::oneLine(QString(120, u'y')), QString(120, u'y'));
}

// The platform's notifier against a notification socket bound by the test, as systemd binds one.
class NotifySocket {
  public:
    NotifySocket() {
        m_path = m_dir.filePath("notify").toStdString();
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        m_bound =
            m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        timeval wait{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~NotifySocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool bound() const { return m_bound; }
    const std::string& path() const { return m_path; }
    QByteArray receive() {
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
    }

  private:
    QTemporaryDir m_dir;
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(m_name); }

  private:
    const char* m_name;
};

TEST(SystemServiceNotifierTest, SendsToTheManagersSocketAndReadsItsWatchdog) {
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    const std::unique_ptr<ServiceNotifier> notifier = makeServiceNotifier();
    {
        ::unsetenv("NOTIFY_SOCKET");
        EXPECT_FALSE(notifier->notify("READY=1"));  // no manager: nothing to tell
        EXPECT_EQ(notifier->watchdogTimeout().count(), 0);
    }
    ScopedEnv socketEnv("NOTIFY_SOCKET", socket.path());
    ScopedEnv watchdogEnv("WATCHDOG_USEC", "4000000");
    EXPECT_TRUE(notifier->notify("READY=1\nSTATUS=SPLASH: no schedule, online"));
    EXPECT_EQ(socket.receive(), QByteArray("READY=1\nSTATUS=SPLASH: no schedule, online"));
    EXPECT_EQ(notifier->watchdogTimeout(), std::chrono::seconds(4));
    {
        // A watchdog meant for another process (the manager names its main process).
        ScopedEnv pidEnv("WATCHDOG_PID", std::to_string(::getpid() + 1));
        EXPECT_EQ(notifier->watchdogTimeout().count(), 0);
    }
    {
        ScopedEnv pidEnv("WATCHDOG_PID", std::to_string(::getpid()));
        EXPECT_EQ(notifier->watchdogTimeout(), std::chrono::seconds(4));
    }
}

}  // namespace
}  // namespace talvo::test
