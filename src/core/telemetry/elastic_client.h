#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

namespace talvo {

class NetworkWorker;

// Indexes activity-log documents in the search cluster over its document interface: POST
// <address>/<index>/_doc/<id> with HTTP Basic authentication, one request per document, sent from
// a background worker that shares nothing with the caller.
class ElasticClient {
  public:
    struct Settings {
        QString url;  // cluster address; must be https (the credentials travel with every request)
        QString userName;
        QString password;
        std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    };

    explicit ElasticClient(Settings settings);
    ~ElasticClient();  // pending answers are dropped
    ElasticClient(const ElasticClient&) = delete;
    ElasticClient& operator=(const ElasticClient&) = delete;

    // Sends one document (JSON text) under `index` and `id`; `done(sent)` runs on the thread of
    // `context`. A document counts as sent when the cluster answered with a status other than 429
    // or 5xx (an answer such as 401 will not change by sending again); no answer, a time-out, a
    // transport or TLS failure, 429 and 5xx are failures.
    void index(const QString& index, const QString& id, const QByteArray& body, QObject* context,
               std::function<void(bool sent)> done);

    // The address of a document: the cluster address with index, "_doc" and id appended to its
    // own path. Invalid (empty) when the address is not a valid https address.
    static QUrl documentUrl(const QString& clusterUrl, const QString& index, const QString& id);
    // "Basic " + Base64 of "user:password" in UTF-8.
    static QByteArray basicAuthorization(const QString& userName, const QString& password);
    // Whether an answer status counts as sent.
    static bool countsAsSent(int status);

  private:
    Settings m_settings;
    QByteArray m_authorization;
    std::unique_ptr<NetworkWorker> m_worker;
};

}  // namespace talvo
