/*
 * Builds HTTP requests, sends them and boils each reply down to one Result. send() builds the
 * request and gives the reply to a ReplyWatch, which gathers the body under two time-outs. A
 * normal end, a time-out and a fault all go through report(), whose `m_reported` flag makes
 * whatever signal comes later a no-op. The Result says whether a status arrived, the connection
 * failed or something else went wrong, and replyText() turns that into the text callers see.
 */
#include "core/backend/http_call.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"

namespace talvo::http {
namespace {

// Lives as a child of the reply: time-outs, body collection and the one report.
class ReplyWatch final : public QObject {
  public:
    ReplyWatch(QNetworkReply* reply, WatchOptions options, std::function<void(Result)> done)
        : QObject(reply), m_reply(reply), m_options(std::move(options)), m_done(std::move(done)) {
        // Precise timers, since Qt's default coarse ones may be 5% off: 3 s on a time-out of 60 s.
        m_idle.setSingleShot(true);
        m_idle.setTimerType(Qt::PreciseTimer);
        m_total.setSingleShot(true);
        m_total.setTimerType(Qt::PreciseTimer);
        connect(&m_idle, &QTimer::timeout, this, [this] { timedOut("no data moved"); });
        connect(&m_total, &QTimer::timeout, this, [this] { timedOut("call took too long"); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { guarded([this] { read(); }); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this] { activity(); });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { activity(); });
        connect(reply, &QNetworkReply::encrypted, this, [this] { activity(); });
        connect(reply, &QNetworkReply::finished, this, [this] { guarded([this] { finish(); }); });
        if (m_options.timeouts.idle.count() > 0) {
            m_idle.start(m_options.timeouts.idle);
        }
        if (m_options.timeouts.total.count() > 0) {
            m_total.start(m_options.timeouts.total);
        }
        // A reply that finished before the connections were made will not signal again. The call
        // is queued so that `done` does not run inside watchReply(); should finished() come as
        // well, the second finish() returns at once.
        if (reply->isFinished()) {
            QMetaObject::invokeMethod(
                this, [this] { guarded([this] { finish(); }); }, Qt::QueuedConnection);
        }
    }

  private:
    // Exceptions must not travel through Qt's signal delivery, so the slots that reach a sink or a
    // progress function run in here.
    template <class F>
    void guarded(F&& action) {
        try {
            action();
        } catch (...) {
            // A fault of ours (a sink that threw, say) still ends the call with one report.
            ErrorGuard::report(std::current_exception(), "http reply");
            abortWith(Result::Kind::Failure, QStringLiteral("internal failure"));
        }
    }

    // Restarts the whole idle span and leaves the total one running. With an idle limit of 30 s
    // and data at 20 s and 40 s, the idle time-out falls at 70 s. After the report it must not
    // restart the stopped timer.
    void activity() {
        if (m_options.timeouts.idle.count() > 0 && !m_reported) {
            m_idle.start(m_options.timeouts.idle);
        }
    }

    // Gives 0 while no status has arrived, as an unset attribute converts to 0; finish() relies on
    // that.
    int status() const {
        return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // Bytes of an error page are drained and count as activity, though they are dropped.
    void read() {
        activity();
        if (m_reported) {
            return;
        }
        const QByteArray chunk = m_reply->readAll();
        if (status() != 200) {
            return;  // an error page is never kept or stored
        }
        m_result.bodyBytes += chunk.size();
        if (m_options.sink) {
            if (!chunk.isEmpty() && !m_options.sink(chunk)) {
                abortWith(Result::Kind::Failure, QStringLiteral("the body could not be stored"));
                return;
            }
        } else {
            // Checked before appending, so the body never outgrows the bound: at a bound of 1000
            // with 900 held, a chunk of 100 is kept and one of 101 ends the call. With a sink this
            // bound does not apply.
            if (m_result.body.size() + chunk.size() > m_options.maxBodyBytes) {
                abortWith(Result::Kind::Failure, QStringLiteral("the answer is too large"));
                return;
            }
            m_result.body.append(chunk);
        }
        if (m_options.progress) {
            const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
            // Reports -1 as the total when the answer announces no length, as with chunked coding.
            m_options.progress(m_result.bodyBytes, length.isValid() ? length.toLongLong() : -1);
        }
    }

    // Counts as a socket failure, so replyText() gives the same text as for a lost connection.
    void timedOut(const QString& why) {
        abortWith(Result::Kind::SocketFailure, QStringLiteral("time-out: ") + why);
    }

    // Ends the call with this outcome; abort() makes the reply finish, which is then ignored.
    void abortWith(Result::Kind kind, const QString& detail) {
        if (m_reported) {
            return;
        }
        // Must precede abort(), which emits finished() at once: the other way round, finish()
        // would report a cancelled call and the real reason would be lost. The reply is still
        // there afterwards because report() only schedules its deletion.
        fail(kind, detail);
        m_reply->abort();
    }

    void fail(Result::Kind kind, const QString& detail) {
        if (m_reported) {
            return;
        }
        // A fresh Result, so a partly gathered body is not handed on.
        Result result;
        result.kind = kind;
        result.detail = detail;
        report(std::move(result));
    }

    void finish() {
        if (m_reported) {
            return;
        }
        // Takes in bytes that no readyRead has delivered yet. read() may itself end the call, for
        // instance when the body grows too large, hence the second test.
        if (m_reply->bytesAvailable() > 0) {
            read();
            if (m_reported) {
                return;
            }
        }
        const auto error = m_reply->error();
        const int code = status();
        // The status is looked at before the error because Qt also sets an error for answers such
        // as 404. Those are Answered with their code and no body, and so is a 204.
        if (code > 0 && code != 200) {
            m_result.kind = Result::Kind::Answered;
            m_result.status = code;
            m_result.body.clear();
            report(std::move(m_result));
            return;
        }
        if (error == QNetworkReply::NoError && code == 200) {
            m_result.kind = Result::Kind::Answered;
            m_result.status = code;
            report(std::move(m_result));
            return;
        }
        // No status, or a 200 body that broke off.
        Result result;
        // Keeps the count but not the bytes: a 200 whose connection closes midway gives
        // SocketFailure with the bytes seen so far and an empty body.
        result.bodyBytes = m_result.bodyBytes;
        result.kind = isSocketError(error) ? Result::Kind::SocketFailure : Result::Kind::Failure;
        result.detail = error == QNetworkReply::NoError ? QStringLiteral("no status in the answer")
                                                        : m_reply->errorString();
        report(std::move(result));
    }

    // The flag is set and `done` moved out before it is called, so nothing it triggers can cause a
    // second report. Deleting the reply later also deletes this watch, its child.
    void report(Result result) {
        m_reported = true;
        m_idle.stop();
        m_total.stop();
        auto done = std::move(m_done);
        m_done = nullptr;
        m_reply->deleteLater();
        if (done) {
            ErrorGuard::run("http result", [&] { done(std::move(result)); });
        }
    }

    QNetworkReply* m_reply;
    WatchOptions m_options;
    std::function<void(Result)> m_done;
    QTimer m_idle;
    QTimer m_total;
    Result m_result;
    bool m_reported = false;
};

}  // namespace

// Base and path are joined as they are, with no slash added: a base ending in "/api" needs
// "/list", as "list" would give "/apilist". Throws RequestError instead of returning an unusable
// address.
QUrl formAddress(const QString& baseUrl, const QString& path,
                 const QList<std::pair<QString, QString>>& query) {
    QUrl url(baseUrl + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw RequestError("not a valid address: " + (baseUrl + path).toStdString());
    }
    if (url.scheme() != QLatin1String("https")) {
        throw RequestError("backend addresses must use https: " + baseUrl.toStdString());
    }
    // A non-empty list replaces a query already in the path; an empty one leaves it as it is.
    if (!query.isEmpty()) {
        QUrlQuery items;
        for (const auto& [name, value] : query) {
            items.addQueryItem(name, value);
        }
        url.setQuery(items);
    }
    return url;
}

QNetworkRequest buildRequest(const Request& request) {
    // Throws for anything but https, so the token below is not put on a plain http request.
    QNetworkRequest out(formAddress(request.baseUrl, request.path, request.query));
    out.setSslConfiguration(tls::sslConfiguration());
    out.setRawHeader("Content-Type", request.jsonBody
                                         ? QByteArrayLiteral("application/json; charset=utf-8")
                                         : QByteArrayLiteral("application/json"));
    if (request.withAuthorization) {
        out.setRawHeader("Authorization", "Bearer " + request.accessToken.toUtf8());
    }
    // The access token never follows a redirect to another origin.
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::SameOriginRedirectPolicy);
    // The time-outs are ours (watchReply); Qt's own would report as a plain cancel.
    out.setTransferTimeout(0);
    return out;
}

// Accepts http too, and adds neither token nor content type. Unlike formAddress(), its error text
// leaves the address out.
QNetworkRequest plainRequest(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        throw RequestError("not a valid download address");
    }
    QNetworkRequest out(url);
    out.setSslConfiguration(tls::sslConfiguration());
    out.setTransferTimeout(0);
    return out;
}

// Status and body share one text: a 404 gives "404", and so would a 200 whose body is "404". A
// caller that must tell them apart has to read `status`.
QString Result::replyText() const {
    switch (kind) {
        case Kind::Answered:
            return status == 200 ? QString::fromUtf8(body) : QString::number(status);
        case Kind::SocketFailure:
            return QString::fromLatin1(kNoInternet);
        case Kind::Failure:
            break;
    }
    return QString::fromLatin1(kError);
}

QString Result::replyTextWithoutSocketFailure() const {
    return kind == Kind::SocketFailure ? QString::fromLatin1(kError) : replyText();
}

// Errors outside this list, such as a failed TLS handshake or a cancelled operation, make the
// result a Failure. Time-outs do not pass through here, as abortWith() sets their kind itself.
bool isSocketError(int networkError) {
    switch (static_cast<QNetworkReply::NetworkError>(networkError)) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::BackgroundRequestNotAllowedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return true;
        default:
            return false;
    }
}

// The watch belongs to the reply, and report() schedules the reply's deletion, so callers delete
// neither.
void watchReply(QNetworkReply* reply, WatchOptions options, std::function<void(Result)> done) {
    new ReplyWatch(reply, std::move(options), std::move(done));
}

void send(QNetworkAccessManager& manager, const Request& request,
          std::function<void(Result)> done) {
    QNetworkRequest networkRequest;
    try {
        networkRequest = buildRequest(request);
    } catch (const std::exception& e) {
        qCWarning(lcBackend).noquote() << "request not sent:" << e.what();
        Result result;
        result.kind = Result::Kind::Failure;
        result.detail = QString::fromUtf8(e.what());
        // Here `done` runs before send() returns, while otherwise it comes later from the event
        // loop; callers need their state ready before they call.
        ErrorGuard::run("http result", [&] { done(std::move(result)); });
        return;
    }
    QNetworkReply* reply = nullptr;
    switch (request.method) {
        case Method::Get:
            reply = manager.get(networkRequest);
            break;
        case Method::Post:
            reply = manager.post(networkRequest, request.jsonBody.value_or(QByteArray()));
            break;
        case Method::Patch:
            // QNetworkAccessManager has no call of its own for PATCH. Without a JSON body an empty
            // one is sent, as for POST.
            reply = manager.sendCustomRequest(networkRequest, "PATCH",
                                              request.jsonBody.value_or(QByteArray()));
            break;
    }
    // No sink is set, so the body is gathered in memory and `maxBodyBytes` applies.
    WatchOptions options;
    options.timeouts = request.timeouts;
    options.maxBodyBytes = request.maxBodyBytes;
    watchReply(reply, std::move(options), std::move(done));
}

}  // namespace talvo::http
