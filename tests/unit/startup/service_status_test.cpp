// The service manager's side of the player: status lines, readiness and watchdog pings, through a
// recording notifier in virtual time, and through libsystemd to a bound notification socket.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QByteArray>
#include <QList>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/startup/service_status.h"
#include "platform/linux/systemd_service_notifier.h"
#include "platform/service_notifier.h"
#include "support/fake_clock.h"
#include "support/notify_socket.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

// Keeps the notifications in the order sent and reports success, so a test can compare the whole
// sequence. The timeout it offers stays zero, meaning no watchdog, until a test sets it.
class RecordingNotifier final : public ServiceNotifier {
  public:
    bool notify(const QByteArray& assignments) override {
        sent.append(assignments);
        return true;
    }
    std::chrono::microseconds watchdogTimeout() const override { return timeout; }

    // Matches whole messages: a ping joined with other assignments in one notification would not
    // be counted.
    int count(const QByteArray& message) const { return static_cast<int>(sent.count(message)); }

    QList<QByteArray> sent;
    std::chrono::microseconds timeout{0};
};

class ServiceStatusTest : public ::testing::Test {
  protected:
    // Declared before the timers, which take it in their initialiser; members are built in this
    // order.
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    RecordingNotifier m_notifier;
};

TEST_F(ServiceStatusTest, PingsAtHalfTheWatchdogTimeOut) {
    m_notifier.timeout = 30s;
    ServiceStatus status(m_notifier, m_timers);
    EXPECT_EQ(status.startWatchdog(), 15s);
    // Stops just short of the 15 s period, which also shows that starting the watchdog sends no
    // ping at once.
    m_timers.advance(14.9);
    EXPECT_EQ(m_notifier.count("WATCHDOG=1"), 0);
    m_timers.advance(0.1);
    EXPECT_EQ(m_notifier.count("WATCHDOG=1"), 1);
    // From 15 s to 75 s: pings at 30, 45, 60 and 75 s join the first one, which makes five.
    m_timers.advance(60.0);
    EXPECT_EQ(m_notifier.count("WATCHDOG=1"), 5);
}

TEST_F(ServiceStatusTest, WithoutAWatchdogNothingIsPinged) {
    ServiceStatus status(m_notifier, m_timers);
    EXPECT_EQ(status.startWatchdog(), 0ms);
    m_timers.advance(3600.0);
    EXPECT_TRUE(m_notifier.sent.isEmpty());
    // No timer may be left waiting; an armed one that fired without sending would pass the check
    // above but fail here.
    EXPECT_EQ(m_timers.pendingCount(), 0);
}

// Eight calls give six messages: the second ready() and the repeated schedule name add none.
// Readiness travels in one notification with the current status line.
TEST_F(ServiceStatusTest, ReadyIsSentOnceWithTheStatusAndChangesFollow) {
    ServiceStatus status(m_notifier, m_timers);
    status.setRoute("SPLASH");
    status.ready();
    status.ready();
    status.setRoute("VIDEO_PLAYER");
    status.setSchedule("Lobby");
    status.setSchedule("Lobby");  // no change, nothing sent
    status.setOnline(false);
    // An empty name brings back "no schedule", while the offline state set before it stays in the
    // line.
    status.setSchedule("");
    EXPECT_EQ(m_notifier.sent,
              (QList<QByteArray>{"STATUS=SPLASH: no schedule, online",
                                 "READY=1\nSTATUS=SPLASH: no schedule, online",
                                 "STATUS=VIDEO_PLAYER: no schedule, online",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, online",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, offline",
                                 "STATUS=VIDEO_PLAYER: no schedule, offline"}));
}

TEST_F(ServiceStatusTest, TheDecodingOfTheVideoOnScreenIsNamedWhileOneShows) {
    ServiceStatus status(m_notifier, m_timers);
    status.setRoute("VIDEO_PLAYER");
    status.setSchedule("Lobby");
    status.ready();
    status.setVideoDecoding("VA-API");
    status.setVideoDecoding("VA-API, software");
    status.setOnline(false);
    // An empty text takes the whole ", video: ..." part off the line again.
    status.setVideoDecoding("");
    // Skips the three messages sent by setRoute, setSchedule and ready, so the list begins with
    // the first decoding change.
    EXPECT_EQ(m_notifier.sent.mid(3),
              (QList<QByteArray>{"STATUS=VIDEO_PLAYER: \"Lobby\" on screen, online, video: VA-API",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, online, video: "
                                 "VA-API, software",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, offline, video: "
                                 "VA-API, software",
                                 "STATUS=VIDEO_PLAYER: \"Lobby\" on screen, offline"}));
}

TEST_F(ServiceStatusTest, AScheduleNameCannotAddAssignmentsOfItsOwn) {
    // A schedule name comes from the backend; each line of a notification is an assignment.
    ServiceStatus status(m_notifier, m_timers);
    // Mixes the ways to break a line: a line feed, a carriage return with a line feed, U+0085 and
    // U+2028. Each character becomes one space, so the "\r\n" pair leaves two spaces in the
    // expected text.
    status.setSchedule(QStringLiteral("Lobby\nREADY=1\r\nWATCHDOG=trigger") + QChar(0x85) +
                       QStringLiteral("MAINPID=1") + QChar(0x2028) + QStringLiteral("X=1"));
    // Has to stop the test on failure, because first() on an empty list is not allowed.
    ASSERT_EQ(m_notifier.sent.size(), 1);
    const QByteArray sent = m_notifier.sent.first();
    EXPECT_FALSE(sent.contains('\n'));
    EXPECT_FALSE(sent.contains('\r'));
    // Decoded before the search, since U+2028 and U+0085 take several bytes in UTF-8 and are
    // compared here as characters.
    EXPECT_FALSE(QString::fromUtf8(sent).contains(QChar(0x2028)));
    EXPECT_FALSE(QString::fromUtf8(sent).contains(QChar(0x85)));
    // "starting" stands in the route's place because no route has been set.
    EXPECT_TRUE(
        sent.startsWith("STATUS=starting: \"Lobby READY=1  WATCHDOG=trigger MAINPID=1 X=1\""));
    EXPECT_FALSE(status.isReady());

    const QString longName(500, u'x');
    // The ellipsis counts towards the limit: 500 characters come back as exactly kMaxNameLength,
    // the last one being U+2026. A name of 120 characters still fits and comes back unchanged.
    const QString shown = ServiceStatus::oneLine(longName);
    EXPECT_EQ(shown.size(), ServiceStatus::kMaxNameLength);
    EXPECT_EQ(shown.back(), QChar(0x2026));
    EXPECT_EQ(ServiceStatus::oneLine(QString(120, u'y')), QString(120, u'y'));
}

// Sets an environment variable for one scope. The end of the scope removes the variable and does
// not bring back an earlier value. Just the pointer to the name is kept, so the name must outlive
// the object; the literals used here do.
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
    // A notification socket bound here, as systemd binds one.
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    // Made before the variables are set and used through all the steps below, so the notifier has
    // to look at the environment on each call and not once when it is made.
    const std::unique_ptr<ServiceNotifier> notifier = makeServiceNotifier();
    {
        ::unsetenv("NOTIFY_SOCKET");
        EXPECT_FALSE(notifier->notify("READY=1"));  // no manager: nothing to tell
        EXPECT_EQ(notifier->watchdogTimeout().count(), 0);
    }
    ScopedEnv socketEnv("NOTIFY_SOCKET", socket.path().toStdString());
    // In microseconds: 4000000 is the 4 s expected below. With no WATCHDOG_PID set, the time-out
    // applies to this process.
    ScopedEnv watchdogEnv("WATCHDOG_USEC", "4000000");
    EXPECT_TRUE(notifier->notify("READY=1\nSTATUS=SPLASH: no schedule, online"));
    // Both assignments must arrive in a single message with the line break between them intact.
    EXPECT_EQ(socket.receive(5000), QByteArray("READY=1\nSTATUS=SPLASH: no schedule, online"));
    EXPECT_EQ(notifier->watchdogTimeout(), std::chrono::seconds(4));
    {
        // The manager names its main process; the kiosk compositor is the player's parent.
        ScopedEnv pidEnv("WATCHDOG_PID", std::to_string(::getppid()));
        EXPECT_EQ(notifier->watchdogTimeout(), std::chrono::seconds(4));
    }
    {
        ScopedEnv pidEnv("WATCHDOG_PID", std::to_string(::getpid()));
        EXPECT_EQ(notifier->watchdogTimeout(), std::chrono::seconds(4));
    }
}

TEST(SystemServiceNotifierTest, PingsOnlyForItselfOrTheProcessThatStartedIt) {
    // Own pid 500, parent (the compositor the service started) 400.
    struct Case {
        // An unset variable is nullopt and differs from an empty one: without a pid the watchdog
        // applies, with an empty pid it does not.
        std::optional<std::string_view> usec, pid;
        std::chrono::microseconds expected;
    };
    const std::chrono::microseconds none(0), thirty = 30s;
    // The pid must be a whole number equal to 500 or 400, so "400x" and "-400" give no watchdog.
    // The time must be a positive plain number that fits: zero, a negative value, a unit suffix,
    // an empty text and the 23-digit value all give none.
    const Case cases[] = {
        {std::nullopt, std::nullopt, none},
        {"30000000", std::nullopt, thirty},
        {"30000000", "500", thirty},
        {"30000000", "400", thirty},
        {"30000000", "1", none},
        {"30000000", "501", none},
        {"30000000", "", none},
        {"30000000", "400x", none},
        {"30000000", "-400", none},
        {"0", "500", none},
        {"-5", std::nullopt, none},
        {"30s", std::nullopt, none},
        {"", std::nullopt, none},
        {"99999999999999999999999", std::nullopt, none},
    };
    for (const Case& c : cases) {
        // Both process ids are passed in, so the table needs neither the environment nor real
        // processes.
        EXPECT_EQ(SystemdServiceNotifier::watchdogTimeoutFor(c.usec, c.pid, 500, 400), c.expected)
            << "WATCHDOG_USEC=" << c.usec.value_or("(unset)")
            << " WATCHDOG_PID=" << c.pid.value_or("(unset)");
    }
}

}  // namespace
}  // namespace talvo::test
