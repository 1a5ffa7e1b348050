// Every kind of HTTPS request of the player through a real HTTP proxy (tinyproxy, started by the
// test). The proxy connects out from 127.0.0.2, so the server can tell a request that came
// through it from one that bypassed it (127.0.0.1).

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <memory>
#include <string>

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

constexpr const char* kProxyOut = "127.0.0.2";

int freePort() {
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        const QString tinyproxy = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
        ASSERT_FALSE(tinyproxy.isEmpty()) << "tinyproxy is missing (scripts/setup installs it)";
        m_proxyPort = freePort();
        ASSERT_GT(m_proxyPort, 0);
        QFile config(m_dir.filePath(QStringLiteral("tinyproxy.conf")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nBind %2\nTimeout 30\n"
                                    "MaxClients 20\nLogLevel Connect\nLogFile \"%3\"\n"
                                    "DisableViaHeader Yes\n")
                         .arg(m_proxyPort)
                         .arg(QLatin1String(kProxyOut), m_dir.filePath(QStringLiteral("proxy.log")))
                         .toUtf8());
        config.close();
        m_proxy.setProcessChannelMode(QProcess::MergedChannels);
        m_proxy.start(tinyproxy, {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
        ASSERT_TRUE(m_proxy.waitForStarted(10000));
        ASSERT_TRUE(waitFor([this] {
            QTcpSocket probe;
            probe.setProxy(QNetworkProxy::NoProxy);
            probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_proxyPort));
            return probe.waitForConnected(200);
        })) << m_proxy.readAll().toStdString();

        tls::setExtraCaFile(TestCa::shared().caFile());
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
    }

    void TearDown() override {
        proxy::install({});
        tls::setExtraCaFile(QString());
        m_server.stop();
        if (m_proxy.state() != QProcess::NotRunning) {
            m_proxy.terminate();
            if (!m_proxy.waitForFinished(5000)) {
                m_proxy.kill();
                m_proxy.waitForFinished(5000);
            }
        }
    }

    QString proxyUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_proxyPort); }

    // One request of each client kind; gives how many of them succeeded.
    int requestEveryKind() {
        int ok = 0;
        int answered = 0;
        QObject context;
        // The backend: a one-shot worker's call.
        http::Request report;
        report.method = http::Method::Patch;
        report.baseUrl = m_server.baseUrl() + QStringLiteral("/player/v1/");
        report.path = QStringLiteral("devices/updateDeviceStorageInfo");
        report.jsonBody = QByteArrayLiteral("{}");
        OneShotCall::send(QStringLiteral("storage"), &context, report,
                          OneShotCall::ReplyStyle::BodyOrError, [&](const QString& reply) {
                              ok += reply != QLatin1String("error");
                              ++answered;
                          });
        // The search cluster.
        ElasticClient cluster({m_server.baseUrl(), QStringLiteral("u"), QStringLiteral("p"),
                               std::chrono::seconds(20)});
        cluster.index(QStringLiteral("logs"), QStringLiteral("1"), "{}", &context, [&](bool sent) {
            ok += sent;
            ++answered;
        });
        // A streamed download (content and update packages) on its own TLS socket.
        FileTransfer transfer(m_server.url(QStringLiteral("/files/clip.bin")),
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
        ConnectivityService::checkInternetConnectivity(manager, m_server.url(QStringLiteral("/")),
                                                       std::chrono::seconds(20), [&](bool online) {
                                                           ok += online;
                                                           ++answered;
                                                       });
        EXPECT_TRUE(waitFor([&] { return answered == 4; }, 30000));
        return ok;
    }

    std::vector<std::string> remoteAddresses() const {
        std::vector<std::string> out;
        for (const auto& request : m_server.requests()) {
            out.push_back(request.remoteAddr);
        }
        return out;
    }

    QTemporaryDir m_dir;
    QProcess m_proxy;
    int m_proxyPort = 0;
    HttpsFakeServer m_server;
};

TEST_F(ProxyTest, EveryKindOfRequestGoesThroughTheEnvironmentsProxy) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("https_proxy"), proxyUrl());
    proxy::install(proxy::fromConfiguration({}, env));
    EXPECT_EQ(requestEveryKind(), 4);
    ASSERT_EQ(m_server.requestCount(), 4u);
    // A request that bypassed the proxy would have come from 127.0.0.1.
    EXPECT_EQ(remoteAddresses(), std::vector<std::string>(4, kProxyOut));
    QFile log(m_dir.filePath(QStringLiteral("proxy.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("CONNECT")) << "HTTPS goes through as a tunnel";
}

TEST_F(ProxyTest, TheConfiguredProxyWinsAndNoProxyHostsGoDirect) {
    QProcessEnvironment env;
    // A proxy that is not there: a request sent to it would fail.
    env.insert(QStringLiteral("https_proxy"),
               QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
    proxy::install(proxy::fromConfiguration(proxyUrl(), env));
    EXPECT_EQ(requestEveryKind(), 4);
    EXPECT_EQ(remoteAddresses(), std::vector<std::string>(4, kProxyOut));

    m_server.clearRequests();
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("example.org,localhost"));
    proxy::install(proxy::fromConfiguration(proxyUrl(), env));
    EXPECT_EQ(requestEveryKind(), 4);
    EXPECT_EQ(remoteAddresses(), std::vector<std::string>(4, "127.0.0.1"));
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
