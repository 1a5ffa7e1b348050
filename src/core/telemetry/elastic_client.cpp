/*
 * Sends each document as one HTTPS POST from a worker and reports a single bool for it. The
 * constructor prepares the authorization value once; index() then builds the address and gives the
 * worker a job that holds copies of what it needs. The result of that job travels back through the
 * worker's callback to the caller's context. An unusable address ends on the same callback with
 * false, without a request being made.
 */
#include "core/telemetry/elastic_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "core/backend/http_call.h"
#include "core/backend/network_worker.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"

namespace talvo {

// The authorization value is built from m_settings because the parameter has already been moved
// from. This relies on m_settings being declared before m_authorization, as members are
// initialised in the order of their declaration.
ElasticClient::ElasticClient(Settings settings)
    : m_settings(std::move(settings)),
      m_authorization(basicAuthorization(m_settings.userName, m_settings.password)),
      m_worker(std::make_unique<NetworkWorker>(QStringLiteral("activity-log"))) {}

// Defined here because the unique_ptr needs the complete NetworkWorker type to delete it, and the
// header only forward-declares that class.
ElasticClient::~ElasticClient() = default;

QUrl ElasticClient::documentUrl(const QString& clusterUrl, const QString& index,
                                const QString& id) {
    QUrl url(clusterUrl, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        return {};
    }
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    // Each segment is percent-encoded on its own, so a name cannot add path segments.
    const auto segment = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    // TolerantMode keeps the percent sequences of the segments; decoded mode would encode their
    // percent signs again. With the cluster path "/es", index "logs" and id "a/b", the path
    // becomes "/es/logs/_doc/a%2Fb".
    url.setPath(path + segment(index) + QStringLiteral("/_doc/") + segment(id), QUrl::TolerantMode);
    return url;
}

QByteArray ElasticClient::basicAuthorization(const QString& userName, const QString& password) {
    return QByteArrayLiteral("Basic ") +
           (userName + QLatin1Char(':') + password).toUtf8().toBase64();
}

bool ElasticClient::countsAsSent(int status) {
    return status != 429 && status < 500;
}

void ElasticClient::index(const QString& index, const QString& id, const QByteArray& body,
                          QObject* context, std::function<void(bool sent)> done) {
    const QUrl url = documentUrl(m_settings.url, index, id);
    if (!url.isValid()) {
        qCWarning(lcTelemetry) << "search cluster address is not a valid https address;"
                               << "document kept";
        // Queued, so `done` runs from the event loop of the context's thread after index() has
        // returned, as a caller expects of an asynchronous answer, and not in the middle of the
        // call.
        QMetaObject::invokeMethod(
            context,
            [done = std::move(done)] { ErrorGuard::run("activity log", [&] { done(false); }); },
            Qt::QueuedConnection);
        return;
    }
    const QByteArray authorization = m_authorization;
    const http::Timeouts timeouts{m_settings.timeout, m_settings.timeout};
    m_worker->call<bool>(
        [url, authorization, body, timeouts](QNetworkAccessManager& manager,
                                             std::function<void(bool)> answer) {
            QNetworkRequest request(url);
            request.setSslConfiguration(tls::sslConfiguration());
            request.setRawHeader("Authorization", authorization);
            request.setRawHeader("Content-Type", "application/json");
            // Redirects are not followed, so the credentials and the document go to the configured
            // cluster only.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::ManualRedirectPolicy);
            QNetworkReply* reply = manager.post(request, body);
            http::WatchOptions options;
            options.timeouts = timeouts;
            options.maxBodyBytes = 1024 * 1024;
            http::watchReply(reply, options, [answer](const http::Result& result) {
                // The status has a meaning only when an answer arrived; every other kind of result
                // is a failure whatever the status field holds.
                const bool sent = result.kind == http::Result::Kind::Answered &&
                                  ElasticClient::countsAsSent(result.status);
                if (!sent) {
                    qCInfo(lcTelemetry) << "activity document not accepted:"
                                        << (result.kind == http::Result::Kind::Answered
                                                ? QStringLiteral("status %1").arg(result.status)
                                                : result.detail);
                }
                answer(sent);
            });
        },
        context, std::move(done));
}

}  // namespace talvo
