// Every kind of HTTPS request of the player through an HTTP proxy: a small CONNECT proxy of the
// test on loopback. The server answers under a name that does not resolve ("wrong.invalid", its
// certificate signed by the test CA); only the proxy knows where it is, so a request that bypasses
// the proxy fails, and the proxy records every tunnel it opens.

#ifdef TALVO_HAVE_HTTPLIB

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/backend/file_transfer.h"
#include "core/backend/one_shot_call.h"
#include "core/runtime/proxy.h"
#include "core/runtime/tls.h"
#include "core/telemetry/connectivity_service.h"
#include "core/telemetry/elastic_client.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

constexpr const char* kHost = "wrong.invalid";

// An HTTP proxy that understands CONNECT only, as HTTPS needs it, and sends every tunnel to
// 127.0.0.1 at the asked port. Plain sockets, so Qt's proxy setting cannot route it to itself.
class ConnectProxy {
  public:
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back into
    // address. The socket already listens before the thread starts, so an early client waits in
    // the queue instead of being refused.
    ConnectProxy() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the test proxy cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_accepter = std::thread([this] { acceptLoop(); });
    }
    ~ConnectProxy() {
        m_stop = true;
        // The accepting thread is joined first because it alone adds to m_tunnels; after that the
        // vector can be walked without a lock. Each loop polls for at most 100 ms at a time, so
        // all threads soon notice m_stop.
        m_accepter.join();
        for (auto& tunnel : m_tunnels) {
            tunnel.join();
        }
        ::close(m_listen);
    }

    int port() const { return m_port; }
    // Returns a copy made under the lock, because tunnel threads may still be appending.
    std::vector<std::string> targets() const {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

  private:
    // False means only that the proxy is stopping. A hang-up or an error also makes poll return,
    // and the recv or accept that follows then reports it.
    bool waitReadable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&p, 1, 100) > 0) {
                return true;
            }
        }
        return false;
    }
    void acceptLoop() {
        while (waitReadable(m_listen)) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                m_tunnels.emplace_back([this, client] { tunnel(client); });
            }
        }
    }
    void tunnel(int client) {
        std::string head;
        char buffer[16384];
        // The request head may arrive in several pieces, so reading goes on until the blank line
        // that ends it.
        while (head.find("\r\n\r\n") == std::string::npos && waitReadable(client)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        // The search runs backwards from " HTTP/", which finds the colon before the port. For
        // "CONNECT wrong.invalid:8443 HTTP/1.1" the recorded target is "wrong.invalid:8443", as
        // "CONNECT " has 8 characters, and stoi below reads 8443 and stops at the space.
        const size_t colon = line.rfind(':', line.find(" HTTP/"));
        if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) {
            ::close(client);
            return;
        }
        {
            // Recorded before the connection is made and before the client gets its answer, so a
            // test whose request has completed is sure to find the tunnel in targets().
            std::lock_guard lock(m_mutex);
            m_targets.push_back(line.substr(8, line.find(" HTTP/") - 8));
        }
        const int port = std::stoi(line.substr(colon + 1));
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        // The asked host name is not looked up; only its port is used, always on loopback. That is
        // how a name without an address can be reached through this proxy.
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const char refused[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
            ::send(client, refused, sizeof refused - 1, MSG_NOSIGNAL);
        } else {
            const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            ::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
            // Copies bytes both ways without looking at them, so TLS runs end to end between
            // client and server. both[1 - i] is the opposite side of the one that was read.
            pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            bool open = true;
            while (open && !m_stop) {
                if (::poll(both, 2, 100) <= 0) {
                    continue;
                }
                for (int i = 0; i < 2 && open; ++i) {
                    // Any event counts, not just POLLIN: after a hang-up or an error recv gives 0
                    // or -1, which ends the tunnel.
                    if (both[i].revents == 0) {
                        continue;
                    }
                    const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                    // The end of either side, or a send that takes less than was read, closes both
                    // directions.
                    open = n > 0 && ::send(both[1 - i].fd, buffer, static_cast<size_t>(n),
                                           MSG_NOSIGNAL) == n;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accepter;
    std::vector<std::thread> m_tunnels;  // touched by the accepting thread, then by the destructor
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
};

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        tls::setExtraCaFile(TestCa::shared().caFile());
        // One answer for each kind of client in requestEveryKind(); a path or method changed there
        // has to be changed here as well.
        m_server.on("PATCH", "/player/v1/devices/updateDeviceStorageInfo",
                    [](const httplib::Request&, httplib::Response& res) {
                        res.set_content("{}", "application/json");
                    });
        m_server.onPattern("POST", "/logs/_doc/.*",
                           [](const httplib::Request&, httplib::Response& res) {
                               res.status = 201;
                               res.set_content("{\"result\":\"created\"}", "application/json");
                           });
        m_server.on("GET", "/files/clip.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(300 * 1024, 'v'), "application/octet-stream");
        });
        m_server.on("GET", "/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html></html>", "text/html");
        });
        m_server.start();
        m_origin = QStringLiteral("https://%1:%2").arg(QLatin1String(kHost)).arg(m_server.port());
    }

    void TearDown() override {
        // The proxy and the extra CA apply to the whole process, so both are reset to keep them
        // from later tests.
        proxy::install({});
        tls::setExtraCaFile(QString());
        m_server.stop();
    }

    QString proxyUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_proxy.port()); }

    // One request of each client kind; gives how many of them succeeded.
    int requestEveryKind() {
        int ok = 0;
        // Counts every reply, good or bad, while ok counts the good ones. Waiting on answered lets
        // a run in which all four requests fail end normally and return 0.
        int answered = 0;
        QObject context;
        // The backend: a one-shot worker's call.
        http::Request report;
        report.method = http::Method::Patch;
        report.baseUrl = m_origin + QStringLiteral("/player/v1/");
        report.path = QStringLiteral("devices/updateDeviceStorageInfo");
        report.jsonBody = QByteArrayLiteral("{}");
        OneShotCall::send(QStringLiteral("storage"), &context, report,
                          OneShotCall::ReplyStyle::BodyOrError, [&](const QString& reply) {
                              // The reply is the body or the text "error"; the comparison adds 1
                              // or 0 to ok.
                              ok += reply != QLatin1String("error");
                              ++answered;
                          });
        // The search cluster.
        ElasticClient cluster(
            {m_origin, QStringLiteral("u"), QStringLiteral("p"), std::chrono::seconds(20)});
        cluster.index(QStringLiteral("logs"), QStringLiteral("1"), "{}", &context, [&](bool sent) {
            ok += sent;
            ++answered;
        });
        // A streamed download (content and update packages) on its own TLS socket.
        FileTransfer transfer(QUrl(m_origin + QStringLiteral("/files/clip.bin")),
                              m_dir.filePath(QStringLiteral("clip.bin")), {});
        QObject::connect(&transfer, &FileTransfer::finished,
                         [&](const FileTransfer::Result& result) {
                             ok += result.ok;
                             ++answered;
                         });
        transfer.start();
        // A plain GET of the network manager (the probe; crash reports and the background image
        // go the same way).
        QNetworkAccessManager manager;
        ConnectivityService::checkInternetConnectivity(manager,
                                                       QUrl(m_origin + QStringLiteral("/")),
                                                       std::chrono::seconds(20), [&](bool online) {
                                                           ok += online;
                                                           ++answered;
                                                       });
        // The limit of 30 s is longer than the 20 s timeouts given to two of the clients, so these
        // can still report their own timeout. The callbacks refer to locals of this function, so
        // it waits for all four.
        EXPECT_TRUE(waitFor([&] { return answered == 4; }, 30000));
        return ok;
    }

    // The parentheses build a std::string first; two plain character pointers could not be added.
    std::string target() const { return kHost + (":" + std::to_string(m_server.port())); }

    QTemporaryDir m_dir;
    HttpsFakeServer m_server{TestCa::shared().wrongHost()};
    QString m_origin;
    ConnectProxy m_proxy;
};

TEST_F(ProxyTest, EveryKindOfRequestGoesThroughTheEnvironmentsProxy) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("https_proxy"), proxyUrl());
    proxy::install(proxy::fromConfiguration({}, env));
    EXPECT_EQ(requestEveryKind(), 4);
    EXPECT_EQ(m_server.requestCount(), 4u);
    const auto tunnels = m_proxy.targets();
    // A client may open more than one connection, so only the lower bound is fixed. The comparison
    // below then requires each recorded tunnel to lead to the test server.
    EXPECT_GE(tunnels.size(), 4u);
    EXPECT_EQ(std::count(tunnels.begin(), tunnels.end(), target()),
              static_cast<std::ptrdiff_t>(tunnels.size()));
}

TEST_F(ProxyTest, TheConfiguredProxyWinsAndNoProxyHostsGoDirect) {
    QProcessEnvironment env;
    // A proxy that is not there: a request sent to it would fail.
    env.insert(QStringLiteral("https_proxy"), QStringLiteral("http://127.0.0.1:9"));
    proxy::install(proxy::fromConfiguration(proxyUrl(), env));
    EXPECT_EQ(requestEveryKind(), 4);
    EXPECT_EQ(m_server.requestCount(), 4u);

    // Named in no_proxy: sent directly, where the name does not resolve; the proxy sees nothing.
    const std::size_t tunnels = m_proxy.targets().size();
    // The entry ".invalid" matches by suffix and so covers "wrong.invalid"; example.org is there
    // to make it a list.
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("example.org,.invalid"));
    proxy::install(proxy::fromConfiguration(proxyUrl(), env));
    // All four requests fail, which also shows that the first round's successes did depend on the
    // proxy.
    EXPECT_EQ(requestEveryKind(), 0);
    EXPECT_EQ(m_proxy.targets().size(), tunnels);
    EXPECT_EQ(m_server.requestCount(), 4u);
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
