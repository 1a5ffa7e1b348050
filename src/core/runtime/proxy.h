#pragma once

#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

// The HTTP proxy of the process. Every HTTPS client of the player (QNetworkAccessManager and the
// streaming QSslSocket downloads) asks Qt's application proxy factory, which install() sets, so one
// setting covers the backend, the search cluster, crash reports and every download; HTTPS goes
// through the proxy as a CONNECT tunnel, so certificates are still checked end to end.
namespace talvo::proxy {

struct Settings {
    QNetworkProxy https{QNetworkProxy::NoProxy};  // for https addresses and TLS sockets
    QNetworkProxy http{QNetworkProxy::NoProxy};   // for plain http addresses (web widgets)
    QStringList noProxy;                          // hosts that are reached directly
    QString source;                               // where the proxy came from, for the log

    bool isDirect() const {
        return https.type() == QNetworkProxy::NoProxy && http.type() == QNetworkProxy::NoProxy;
    }
};

// Reads "http://[user[:password]@]host[:port][/]" (the scheme may be left out; the port defaults
// to 1080, as curl has it). Gives nothing, with the reason in `problem`, for anything else.
std::optional<QNetworkProxy> parseProxyUrl(const QString& text, QString* problem = nullptr);

// The proxy settings: the configured `proxyUrl` when it is not empty (for every address), else
// the environment's https_proxy (or HTTPS_PROXY) for https and http_proxy for http. no_proxy (or
// NO_PROXY) names the hosts reached directly in both cases. A proxy variable that cannot be read
// is logged and left out. Passwords are registered with the log redaction.
Settings fromConfiguration(const QString& proxyUrl, const QProcessEnvironment& environment);

// Whether `host` is reached directly by a no_proxy list: "*" for every host; a name for itself
// and every name under it (a leading "." is ignored); an address, or a network as
// "address/prefix length". Case does not matter; ports in entries are ignored.
bool bypasses(const QString& host, const QStringList& noProxy);

// The proxy for one address (NoProxy when it is reached directly).
QNetworkProxy proxyFor(const Settings& settings, const QString& scheme, const QString& host);

// Makes `settings` the application's proxy factory (replacing an earlier one).
void install(const Settings& settings);

// The web engine's command-line flags for the same setting: "--proxy-server=..." and
// "--proxy-bypass-list=..." (empty when there is no proxy, or when every host bypasses it).
QStringList chromiumFlags(const Settings& settings);

}  // namespace talvo::proxy
