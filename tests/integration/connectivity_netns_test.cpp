// The controller's connectivity reactions on the kernel's own link notices: the test thread moves
// into a network namespace of its own, where it unplugs and replugs a veth link.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/backend/api_schedule_isolates_manager.h"
#include "core/playback/content_display_view_model.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/startup/player_config.h"
#include "core/telemetry/activity_logger.h"
#include "core/telemetry/connectivity_listener.h"
#include "platform/connectivity_notifier.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"

namespace talvo::test {
namespace {

using Json = nlohmann::ordered_json;

class Logger final : public ActivityLogger {
  public:
    void elasticLogFunction(const Json& document) override { direct.push_back(document); }
    void elasticLogActivity(const QList<Json>& documents) override {
        for (const auto& document : documents) {
            types << QString::fromStdString(document.value("activityType", ""));
        }
    }
    void syncLocalLogs() override { ++syncs; }
    std::vector<Json> direct;
    QStringList types;
    int syncs = 0;
};

bool ip(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), args);
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        ADD_FAILURE() << "ip " << args.join(u' ').toStdString() << ": "
                      << process.readAll().toStdString();
        return false;
    }
    return true;
}

// The first name server of the system's resolver configuration ("" when none).
QString systemNameServer() {
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words[0] == "nameserver") {
            return QString::fromLatin1(words[1]);
        }
    }
    return {};
}

// A name server that answers every question with a failure, or, once told to, with an address.
class NameServer {
  public:
    bool listen(const QString& address) {
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] { answer(); });
        return m_socket.bind(QHostAddress(address), 53);
    }
    void setAnswering(bool answering) { m_answering = answering; }
    int questions() const { return m_questions; }

  private:
    void answer() {
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray query(static_cast<int>(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(query.data(), query.size(), &from, &port);
            if (query.size() < 12) {
                continue;
            }
            ++m_questions;
            // The question: labels up to the empty one, then its type and class.
            int end = 12;
            while (end < query.size() && query[end] != 0) {
                end += 1 + static_cast<unsigned char>(query[end]);
            }
            end += 5;
            if (end > query.size()) {
                continue;
            }
            const bool typeA = query[end - 4] == 0 && query[end - 3] == 1;
            const bool withAddress = m_answering && typeA;
            QByteArray reply = query.left(2);
            reply += m_answering ? QByteArray("\x81\x80", 2) : QByteArray("\x81\x82", 2);
            reply += QByteArray("\x00\x01", 2);
            reply += withAddress ? QByteArray("\x00\x01", 2) : QByteArray("\x00\x00", 2);
            reply += QByteArray(4, '\0');
            reply += query.mid(12, end - 12);
            if (withAddress) {
                // The name by reference to the question, type A, class IN, no caching, 10.211.0.9.
                reply += QByteArray(
                    "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04"
                    "\x0a\xd3\x00\x09",
                    16);
            }
            m_socket.writeDatagram(reply, from, port);
        }
    }

    QUdpSocket m_socket;
    bool m_answering = false;
    int m_questions = 0;
};

class ConnectivityNamespaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || ::unshare(CLONE_NEWNET) != 0) {
            const std::string reason = std::strerror(errno);
            if (m_home >= 0) {
                ::close(m_home);
                m_home = -1;
            }
            GTEST_SKIP() << "network namespaces are unavailable here (" << reason
                         << "); run as root or with CAP_SYS_ADMIN to test link changes";
        }
        m_inNamespace = true;
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
        CacheHelper::setString(QString::fromLatin1(prefs::kBearerToken), "netns-access");
        CacheHelper::setString(QString::fromLatin1(prefs::kId), "dev-n");
        AppConfig::Settings settings;
        settings.baseUrl = QStringLiteral("https://10.211.0.2:9/player/v1/");
        AppConfig::create(settings);

        ASSERT_TRUE(ip({"link", "add", "talvo-p", "type", "veth", "peer", "name", "talvo-q"}));
        ASSERT_TRUE(ip({"addr", "add", "10.211.0.1/24", "dev", "talvo-p"}));
        ASSERT_TRUE(ip({"link", "set", "talvo-q", "up"}));
        ASSERT_TRUE(ip({"link", "set", "talvo-p", "up"}));
        m_notifier = makeConnectivityNotifier();
        ASSERT_TRUE(
            waitFor([&] { return !ConnectivityNotifier::isNone(m_notifier->connectionKinds()); }));
        // A notifier made while the link was still coming up may report that change late, into
        // a test's own notices: the tests start from one made once the link runs.
        m_notifier = makeConnectivityNotifier();
        ASSERT_FALSE(ConnectivityNotifier::isNone(m_notifier->connectionKinds()));
    }

    void TearDown() override {
        m_controller.reset();
        m_runner.reset();
        m_notifier.reset();
        if (m_inNamespace) {
            CacheHelper::close();
            AppConfig::create({});
        }
        if (m_home >= 0) {
            // Back to the namespace the process started in; the test's one goes with its links.
            EXPECT_EQ(::setns(m_home, CLONE_NEWNET), 0) << std::strerror(errno);
            ::close(m_home);
        }
    }

    void startController(bool realLookup = false) {
        m_runner = std::make_unique<FetchLocalScheduleIsolateManager>(m_clock, m_timers);
        ScreenOperations screen;
        screen.finishSchedule = [] {};
        screen.getInternetStatus = [this] { ++m_badgeUpdates; };
        screen.getUpdateContentList = [](const QString&) {};
        screen.goToSplash = [] {};
        screen.startContentCycle = [](const QString&) {};
        screen.takeScreenShot = [](std::function<void(const QString&)> done) { done("error"); };
        ContentDisplayServices services;
        services.clock = &m_clock;
        services.runner = m_runner.get();
        services.activityLogger = &m_logger;
        services.backend.timers = &m_timers;
        services.start.timers = &m_timers;
        services.start.notifier = m_notifier.get();
        // Names resolve whenever a link is up, unless the test runs a name server of its own.
        if (realLookup) {
            services.start.config = &m_config;
        } else {
            services.start.lookup = [](const QString&, std::function<void(bool)> done) {
                done(true);
            };
        }
        ConnectivityNotifier* notifier = m_notifier.get();
        services.start.steps.checkInternet = [notifier](std::function<void(bool)> done) {
            done(!ConnectivityNotifier::isNone(notifier->connectionKinds()));
        };
        services.start.steps.startMqtt = [] {};
        m_controller = std::make_unique<ContentDisplayViewModel>(screen, services);
        m_controller->initFunction();
    }

    int m_home = -1;
    bool m_inNamespace = false;
    PlayerConfig m_config;
    QTemporaryDir m_dir;
    FakeClock m_clock;
    FakeTimers m_timers{m_clock};
    Logger m_logger;
    int m_badgeUpdates = 0;
    std::unique_ptr<ConnectivityNotifier> m_notifier;
    std::unique_ptr<FetchLocalScheduleIsolateManager> m_runner;
    std::unique_ptr<ContentDisplayViewModel> m_controller;
};

TEST_F(ConnectivityNamespaceTest, UnpluggingAndReplugTheLinkGoesOfflineAndBack) {
    startController();
    ASSERT_TRUE(m_controller->isInternet);
    ASSERT_NE(m_controller->connectivityListener(), nullptr);
    ASSERT_TRUE(waitFor([&] { return m_controller->backend().apiIsolateManager() != nullptr; }));
    const int syncsBefore = m_logger.syncs;
    QPointer<ApiScheduleIsolatesManager> fetchBefore = m_controller->backend().apiIsolateManager();

    ASSERT_TRUE(ip({"link", "set", "talvo-p", "down"}));
    ASSERT_TRUE(waitFor([&] { return !m_controller->isInternet; }));
    EXPECT_TRUE(m_controller->connectivityListener()->offlineSince().has_value());
    EXPECT_FALSE(m_logger.types.contains(QStringLiteral("Device Offline")));
    const int badgeWhileOffline = m_badgeUpdates;

    ASSERT_TRUE(ip({"link", "set", "talvo-p", "up"}));
    ASSERT_TRUE(waitFor([&] { return m_controller->isInternet; }));
    EXPECT_GT(m_badgeUpdates, badgeWhileOffline);
    EXPECT_EQ(m_logger.types.count(QStringLiteral("Device Offline")), 1);
    EXPECT_GT(m_logger.syncs, syncsBefore);
    // A new fetch ends the one that ran before the loss.
    EXPECT_TRUE(waitFor([&] { return fetchBefore.isNull(); }));
    EXPECT_NE(m_controller->backend().apiIsolateManager(), nullptr);
}

// Address refreshes (IPv6 above all), further addresses and link events that leave the kinds as
// they were are no notice: each notice while online would start a check, a fetch and a re-send.
TEST_F(ConnectivityNamespaceTest, OnlyAChangeOfTheConnectionKindsIsANotice) {
    std::vector<QStringList> notices;
    QObject::connect(m_notifier.get(), &ConnectivityNotifier::changed,
                     [&notices](const QStringList& kinds) { notices.push_back(kinds); });
    const QStringList up = m_notifier->connectionKinds();
    ASSERT_FALSE(ConnectivityNotifier::isNone(up));

    ASSERT_TRUE(ip({"addr", "add", "10.211.0.5/24", "dev", "talvo-p"}));
    ASSERT_TRUE(ip({"-6", "addr", "add", "fd00:211::1/64", "dev", "talvo-p", "nodad"}));
    for (const char* lifetime : {"300", "200", "100"}) {
        ASSERT_TRUE(ip({"-6", "addr", "change", "fd00:211::1/64", "dev", "talvo-p", "valid_lft",
                        lifetime, "preferred_lft", lifetime}));
    }
    ASSERT_TRUE(ip({"link", "set", "talvo-p", "mtu", "1400"}));
    ASSERT_TRUE(ip({"addr", "del", "10.211.0.5/24", "dev", "talvo-p"}));
    waitFor([] { return false; }, 1500);
    EXPECT_TRUE(notices.empty()) << notices.size()
                                 << " notices, first: " << notices.front().join(u',').toStdString();

    // The link goes: one notice, "none"; it comes back: one more, the kinds of before.
    ASSERT_TRUE(ip({"link", "set", "talvo-p", "down"}));
    ASSERT_TRUE(waitFor([&] { return !notices.empty(); }));
    EXPECT_EQ(notices.back(), QStringList{QStringLiteral("none")});
    ASSERT_TRUE(ip({"link", "set", "talvo-p", "up"}));
    ASSERT_TRUE(waitFor([&] { return notices.size() >= 2; }));
    waitFor([] { return false; }, 1000);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices.back(), up);
}

TEST_F(ConnectivityNamespaceTest, ANameServerThatFailsAndThenAnswersIsSeenWithTheLinkLeftUp) {
    // The resolver's own name server, played by the test inside the namespace.
    const QString server = systemNameServer();
    if (server.isEmpty() || QHostAddress(server).protocol() != QAbstractSocket::IPv4Protocol) {
        GTEST_SKIP() << "no IPv4 name server in /etc/resolv.conf to stand in for";
    }
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"addr", "add", server + QStringLiteral("/32"), "dev", "lo"}));
    NameServer names;
    ASSERT_TRUE(names.listen(server));
    m_config.connectivityProbeHost = QStringLiteral("probe.talvo-test.example");

    // The link is up but names do not resolve: offline, and the badge follows.
    startController(/*realLookup=*/true);
    ASSERT_TRUE(waitFor([&] { return !m_controller->isInternet; }, 30000));
    EXPECT_GT(names.questions(), 0);
    // Lookups still under way (the start check, a check asked again meanwhile) get their failure
    // before the name server answers again: the resolver's questions have stopped coming.
    for (int quiet = 0, seen = -1; quiet < 20 && seen != names.questions(); ++quiet) {
        seen = names.questions();
        waitFor([] { return false; }, 1500);
    }
    EXPECT_FALSE(m_controller->isInternet);
    const int badgeWhileOffline = m_badgeUpdates;
    const int syncsBefore = m_logger.syncs;

    // The name server answers again; no link changes. The next check, 30 seconds on, sees it.
    names.setAnswering(true);
    m_timers.advance(std::chrono::seconds(29));
    waitFor([] { return false; }, 1000);
    EXPECT_FALSE(m_controller->isInternet);
    m_timers.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return m_controller->isInternet; }, 30000));
    EXPECT_GT(m_badgeUpdates, badgeWhileOffline);
    EXPECT_EQ(m_logger.types.count(QStringLiteral("Device Offline")), 1);
    EXPECT_GT(m_logger.syncs, syncsBefore);
}

}  // namespace
}  // namespace talvo::test
