#include "core/runtime/proxy.h"

#include <gtest/gtest.h>

#include <QNetworkProxyFactory>
#include <string>

#include "core/runtime/logging.h"

namespace talvo {
namespace {

QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    QProcessEnvironment env;
    for (const auto& [name, value] : values) {
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    return env;
}

struct UrlCase {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
};

class ProxyUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ProxyUrl, ReadsHttpProxyAddressesOnly) {
    QString problem;
    const auto proxy = proxy::parseProxyUrl(QString::fromLatin1(GetParam().text), &problem);
    if (GetParam().host == nullptr) {
        EXPECT_FALSE(proxy.has_value());
        EXPECT_FALSE(problem.isEmpty());
        return;
    }
    ASSERT_TRUE(proxy.has_value()) << problem.toStdString();
    EXPECT_EQ(proxy->type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxy->hostName(), QString::fromLatin1(GetParam().host));
    EXPECT_EQ(proxy->port(), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyUrl,
                         ::testing::Values(UrlCase{"http://proxy.corp:3128", "proxy.corp", 3128},
                                           UrlCase{"http://proxy.corp:3128/", "proxy.corp", 3128},
                                           UrlCase{"proxy.corp:8080", "proxy.corp", 8080},
                                           UrlCase{"http://proxy.corp", "proxy.corp", 1080},
                                           UrlCase{"http://[fd00::5]:3128", "fd00::5", 3128},
                                           UrlCase{"https://proxy.corp:3128", nullptr, 0},
                                           UrlCase{"socks5://proxy.corp:1080", nullptr, 0},
                                           UrlCase{"http://proxy.corp:3128/x", nullptr, 0},
                                           UrlCase{"", nullptr, 0}));

TEST(Proxy, CredentialsAreReadAndNeverLogged) {
    const auto proxy = proxy::parseProxyUrl(QStringLiteral("http://ops:s%40cret-pw@proxy:3128"));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->user(), "ops");
    EXPECT_EQ(proxy->password(), "s@cret-pw");
    proxy::fromConfiguration(QStringLiteral("http://ops:s%40cret-pw@proxy:3128"), {});
    EXPECT_EQ(logging::redact(QStringLiteral("pw s@cret-pw")), "pw ***");
}

struct BypassCase {
    const char* host;
    const char* noProxy;
    bool direct;
};

class NoProxy : public ::testing::TestWithParam<BypassCase> {};

TEST_P(NoProxy, MatchesNamesDomainsAddressesAndNetworks) {
    const QStringList list = QString::fromLatin1(GetParam().noProxy).split(u',');
    EXPECT_EQ(proxy::bypasses(QString::fromLatin1(GetParam().host), list), GetParam().direct);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoProxy,
    ::testing::Values(BypassCase{"cms.corp.example", "corp.example", true},
                      BypassCase{"corp.example", "corp.example", true},
                      BypassCase{"CMS.Corp.Example.", "corp.example", true},
                      BypassCase{"notcorp.example", "corp.example", false},
                      BypassCase{"cms.corp.example", ".corp.example", true},
                      BypassCase{"cms.corp.example", "*.corp.example", true},
                      BypassCase{"backend.cloud", "localhost, 10.0.0.0/8", false},
                      BypassCase{"10.2.3.4", "localhost, 10.0.0.0/8", true},
                      BypassCase{"192.168.1.9", "192.168.1.9:8443", true},
                      BypassCase{"::1", "[::1]", true}, BypassCase{"anything.example", "*", true},
                      BypassCase{"anything.example", "", false}));

TEST(Proxy, TheConfiguredProxyTakesPrecedenceOverTheEnvironment) {
    const auto env = environment({{"https_proxy", "http://env-proxy:3128"},
                                  {"http_proxy", "http://env-plain:3128"},
                                  {"no_proxy", "intra.example"}});
    const auto configured = proxy::fromConfiguration(QStringLiteral("http://cfg:8080"), env);
    EXPECT_EQ(configured.https.hostName(), "cfg");
    EXPECT_EQ(configured.http.hostName(), "cfg");
    EXPECT_EQ(configured.noProxy, QStringList{QStringLiteral("intra.example")});

    const auto fromEnvironment = proxy::fromConfiguration({}, env);
    EXPECT_EQ(fromEnvironment.https.hostName(), "env-proxy");
    EXPECT_EQ(fromEnvironment.http.hostName(), "env-plain");

    const auto upper =
        proxy::fromConfiguration({}, environment({{"HTTPS_PROXY", "http://upper:1"},
                                                  {"HTTP_PROXY", "http://cgi:1"},
                                                  {"NO_PROXY", "a.example,b.example"}}));
    EXPECT_EQ(upper.https.hostName(), "upper");
    EXPECT_EQ(upper.http.type(), QNetworkProxy::NoProxy) << "HTTP_PROXY may come from a request";
    EXPECT_EQ(upper.noProxy.size(), 2);

    const auto unreadable = proxy::fromConfiguration({}, environment({{"https_proxy", "ftp://x"}}));
    EXPECT_TRUE(unreadable.isDirect());
}

TEST(Proxy, TheFactoryAnswersPerAddressAndSocket) {
    proxy::Settings settings = proxy::fromConfiguration(
        QStringLiteral("http://cfg:8080"), environment({{"no_proxy", "direct.example"}}));
    proxy::install(settings);
    const auto ask = [](const QNetworkProxyQuery& query) {
        return QNetworkProxyFactory::proxyForQuery(query).value(0);
    };
    EXPECT_EQ(ask(QNetworkProxyQuery(QUrl(QStringLiteral("https://backend.example/x")))).hostName(),
              "cfg");
    EXPECT_EQ(ask(QNetworkProxyQuery(QUrl(QStringLiteral("https://direct.example/x")))).type(),
              QNetworkProxy::NoProxy);
    // The streamed downloads' own TLS sockets.
    EXPECT_EQ(ask(QNetworkProxyQuery(QStringLiteral("files.example"), 443, QString(),
                                     QNetworkProxyQuery::TcpSocket))
                  .hostName(),
              "cfg");
    EXPECT_EQ(ask(QNetworkProxyQuery(quint16(0), QString(), QNetworkProxyQuery::TcpServer)).type(),
              QNetworkProxy::NoProxy);
    proxy::install({});
    EXPECT_EQ(ask(QNetworkProxyQuery(QUrl(QStringLiteral("https://backend.example/x")))).type(),
              QNetworkProxy::NoProxy);
}

TEST(Proxy, WebEngineFlagsFollowTheSameSetting) {
    EXPECT_TRUE(proxy::chromiumFlags({}).isEmpty());
    const auto settings = proxy::fromConfiguration(
        {},
        environment({{"https_proxy", "http://p:3128"}, {"no_proxy", ".corp.example,10.0.0.0/8"}}));
    EXPECT_EQ(proxy::chromiumFlags(settings),
              (QStringList{QStringLiteral("--proxy-server=https=http://p:3128"),
                           QStringLiteral("--proxy-bypass-list=corp.example;*.corp.example;"
                                          "10.0.0.0/8")}));
    const auto all =
        proxy::fromConfiguration(QStringLiteral("http://p:3128"), environment({{"no_proxy", "*"}}));
    EXPECT_TRUE(proxy::chromiumFlags(all).isEmpty());
}

}  // namespace
}  // namespace talvo
