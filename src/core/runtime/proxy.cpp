/*
 * Decides which proxy, if any, a request uses. fromConfiguration() builds a Settings value from
 * the configured address or the environment, with parseProxyUrl() reading each candidate.
 * install() gives a copy to a Factory, which answers Qt's queries through proxyFor() and
 * bypasses(). chromiumFlags() translates the same Settings into command-line switches. Because the
 * Factory works on its own copy, a later change to the settings takes effect only through another
 * install().
 */
#include "core/runtime/proxy.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QUrl>

#include "core/runtime/logging.h"

namespace talvo::proxy {
namespace {

constexpr quint16 kDefaultPort = 1080;

// QUrl::host() returns an IPv6 address without its brackets; they go back on here, as the port
// would otherwise run into the address. User name and password are not part of the result.
QString hostPort(const QNetworkProxy& proxy) {
    const QString host = proxy.hostName().contains(u':')
                             ? QStringLiteral("[%1]").arg(proxy.hostName())
                             : proxy.hostName();
    return QStringLiteral("%1:%2").arg(host).arg(proxy.port());
}

// Reads one proxy variable; a value that cannot be read is logged (without its user part) and
// left out.
QNetworkProxy fromVariable(const QProcessEnvironment& environment, const QStringList& names,
                           QString* source) {
    // The first readable value wins. An unreadable one does not stop the search, and `source` is
    // written only on success, so an empty one tells the caller that nothing was found.
    for (const QString& name : names) {
        const QString value = environment.value(name).trimmed();
        if (value.isEmpty()) {
            continue;
        }
        QString problem;
        if (const auto parsed = parseProxyUrl(value, &problem)) {
            *source = name;
            return *parsed;
        }
        qCWarning(lcStartup).noquote() << "ignoring the proxy variable" << name << ":" << problem;
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

class Factory final : public QNetworkProxyFactory {
  public:
    explicit Factory(Settings settings) : m_settings(std::move(settings)) {}

    // Called on any thread; reads only its own constant settings.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        switch (query.queryType()) {
            case QNetworkProxyQuery::UrlRequest:
                return {proxyFor(m_settings, query.url().scheme().toLower(), query.url().host())};
            case QNetworkProxyQuery::TcpSocket:
                // The player's own sockets all speak TLS (streamed downloads).
                return {proxyFor(m_settings, QStringLiteral("https"), query.peerHostName())};
            // Other kinds of query, such as UDP sockets or listening servers, go direct.
            default:
                return {QNetworkProxy(QNetworkProxy::NoProxy)};
        }
    }

  private:
    const Settings m_settings;
};

}  // namespace

// Each failed check returns through fail(), which fills `problem` when one is given. On success
// `problem` stays untouched.
std::optional<QNetworkProxy> parseProxyUrl(const QString& text, QString* problem) {
    const auto fail = [problem](const QString& why) -> std::optional<QNetworkProxy> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    QString value = text.trimmed();
    if (value.isEmpty()) {
        return fail(QStringLiteral("the proxy address is empty"));
    }
    // Without this, QUrl would take the host in "host:3128" for a scheme.
    if (!value.contains(QLatin1String("://"))) {
        value.prepend(QLatin1String("http://"));
    }
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return fail(QStringLiteral("not a valid proxy address"));
    }
    if (url.scheme().toLower() != QLatin1String("http")) {
        return fail(QStringLiteral("only an http:// proxy is supported (HTTPS goes through it as a "
                                   "tunnel), not %1://")
                        .arg(url.scheme()));
    }
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment()) {
        return fail(QStringLiteral("a proxy address has no path"));
    }
    // Credentials are percent-encoded in the address: "p%40ss" becomes "p@ss".
    return QNetworkProxy(QNetworkProxy::HttpProxy, url.host(),
                         static_cast<quint16>(url.port(kDefaultPort)),
                         url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
}

Settings fromConfiguration(const QString& proxyUrl, const QProcessEnvironment& environment) {
    Settings settings;
    QString noProxy = environment.value(QStringLiteral("no_proxy"));
    // The lower-case name wins unless it is missing or blank.
    if (noProxy.trimmed().isEmpty()) {
        noProxy = environment.value(QStringLiteral("NO_PROXY"));
    }
    for (const QString& entry : noProxy.split(u',', Qt::SkipEmptyParts)) {
        if (!entry.trimmed().isEmpty()) {
            settings.noProxy << entry.trimmed();
        }
    }
    // A configured address that cannot be read does not fall back to the environment: both proxies
    // then stay NoProxy.
    if (!proxyUrl.trimmed().isEmpty()) {
        QString problem;
        if (const auto parsed = parseProxyUrl(proxyUrl, &problem)) {
            settings.https = *parsed;
            settings.http = *parsed;
            settings.source = QStringLiteral("proxyUrl");
        } else {
            qCWarning(lcStartup).noquote() << "ignoring proxyUrl:" << problem;
        }
    } else {
        settings.https = fromVariable(
            environment, {QStringLiteral("https_proxy"), QStringLiteral("HTTPS_PROXY")},
            &settings.source);
        // Only the lower-case name: the upper-case one can be set from outside in CGI programs.
        QString httpSource;
        settings.http = fromVariable(environment, {QStringLiteral("http_proxy")}, &httpSource);
        // `source` holds one name only: that of the https variable when both were used.
        if (settings.source.isEmpty()) {
            settings.source = httpSource;
        }
    }
    // An empty password does no harm here, as registerSecret() ignores values under 4 characters.
    logging::registerSecret(settings.https.password());
    logging::registerSecret(settings.http.password());
    return settings;
}

// Brings the host into one plain form, then tests the entries in order; the first match decides.
// The host is not resolved, so a name never matches an address or network entry.
bool bypasses(const QString& host, const QStringList& noProxy) {
    QString name = host.trimmed().toLower();
    if (name.startsWith(u'[') && name.endsWith(u']')) {
        name = name.mid(1, name.size() - 2);
    }
    // A fully qualified "host.lan." must equal "host.lan".
    while (name.endsWith(u'.')) {
        name.chop(1);
    }
    QHostAddress address;
    const bool isAddress = address.setAddress(name);
    for (const QString& raw : noProxy) {
        QString entry = raw.trimmed().toLower();
        if (entry == QLatin1String("*")) {
            return true;
        }
        if (entry.contains(u'/')) {
            const auto subnet = QHostAddress::parseSubnet(entry);
            // parseSubnet() gives a length of -1 for text it cannot read.
            if (isAddress && subnet.second >= 0 && address.isInSubnet(subnet)) {
                return true;
            }
            continue;
        }
        // Brackets enclose an IPv6 address, and a port after them is dropped too. Exactly one
        // colon means a port, since a bare IPv6 address has at least two.
        if (entry.startsWith(u'[')) {
            entry = entry.mid(1, entry.indexOf(u']') - 1);
        } else if (entry.count(u':') == 1) {
            entry = entry.left(entry.indexOf(u':'));  // a port: any port
        }
        // Both "*.lan" and ".lan" become "lan".
        while (entry.startsWith(u'*') || entry.startsWith(u'.')) {
            entry.remove(0, 1);
        }
        // An entry such as "." has nothing left here and matches no host.
        if (entry.isEmpty()) {
            continue;
        }
        QHostAddress entryAddress;
        // Parsed addresses are compared by value, so two spellings of one IPv6 address match.
        if (entryAddress.setAddress(entry)) {
            if (isAddress && entryAddress.isEqual(address)) {
                return true;
            }
            continue;
        }
        // The added dot keeps to whole labels: "lan" matches "tv.lan" but not "wlan".
        if (name == entry || name.endsWith(u'.' + entry)) {
            return true;
        }
    }
    return false;
}

QNetworkProxy proxyFor(const Settings& settings, const QString& scheme, const QString& host) {
    const QNetworkProxy none(QNetworkProxy::NoProxy);
    // `scheme` must be in lower case, as Factory passes it; any scheme but these two goes direct.
    const QNetworkProxy& chosen = scheme == QLatin1String("https")  ? settings.https
                                  : scheme == QLatin1String("http") ? settings.http
                                                                    : none;
    if (chosen.type() == QNetworkProxy::NoProxy || bypasses(host, settings.noProxy)) {
        return none;
    }
    return chosen;
}

void install(const Settings& settings) {
    // Qt takes ownership of the factory. It is set for direct settings too, so that it replaces an
    // earlier proxy.
    QNetworkProxyFactory::setApplicationProxyFactory(new Factory(settings));
    if (settings.isDirect()) {
        return;
    }
    // Only one proxy is named in the log, the https one if there is one.
    const QNetworkProxy& shown =
        settings.https.type() != QNetworkProxy::NoProxy ? settings.https : settings.http;
    qCInfo(lcStartup).noquote() << "requests go through the proxy" << hostPort(shown) << "(from"
                                << settings.source + ")"
                                << (settings.noProxy.isEmpty()
                                        ? QString()
                                        : QStringLiteral("except for: ") +
                                              settings.noProxy.join(QStringLiteral(", ")));
}

QStringList chromiumFlags(const Settings& settings) {
    if (settings.isDirect() || settings.noProxy.contains(QStringLiteral("*"))) {
        return {};
    }
    QStringList servers;
    for (const auto& [scheme, proxy] : {std::pair{QStringLiteral("https"), settings.https},
                                        std::pair{QStringLiteral("http"), settings.http}}) {
        if (proxy.type() != QNetworkProxy::NoProxy) {
            // The name before "=" is the scheme of the request; the proxy itself is addressed over
            // http in both cases. hostPort() puts no credentials on the command line.
            servers << QStringLiteral("%1=http://%2").arg(scheme, hostPort(proxy));
        }
    }
    QStringList bypass;
    for (const QString& raw : settings.noProxy) {
        QString entry = raw.trimmed().toLower();
        // Addresses and networks are passed as they are; a "*." form makes sense only for names.
        if (entry.contains(u'/') ||
            QHostAddress(entry).protocol() != QAbstractSocket::UnknownNetworkLayerProtocol) {
            bypass << entry;
            continue;
        }
        while (entry.startsWith(u'*') || entry.startsWith(u'.')) {
            entry.remove(0, 1);
        }
        if (!entry.isEmpty()) {
            // A name stands for itself and every name under it.
            bypass << entry << QStringLiteral("*.") + entry;
        }
    }
    // `servers` cannot be empty here: isDirect() was ruled out above, so at least one scheme has a
    // proxy.
    QStringList flags{QStringLiteral("--proxy-server=") + servers.join(u';')};
    if (!bypass.isEmpty()) {
        flags << QStringLiteral("--proxy-bypass-list=") + bypass.join(u';');
    }
    return flags;
}

}  // namespace talvo::proxy
