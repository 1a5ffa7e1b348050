#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

// The request conventions of every backend call: how the address is formed, which headers go
// out, one attempt per call, time-outs, and how the outcome becomes a reply text.
//
// Everything here runs on the thread of the QNetworkAccessManager that sends the request (a
// worker thread); nothing is shared with the caller.
namespace talvo::http {

// Reply texts of the workers.
inline constexpr char kError[] = "error";
inline constexpr char kNoInternet[] = "no_internet";
inline constexpr char kSuccess[] = "success";

// Time-outs of one call. A call that moves no byte (connecting, TLS handshake, waiting for the
// answer, a body that stalls, an upload that stalls) for `idle` is aborted; so is a call that has
// not finished after `total` (zero: no cap, for downloads of unknown length). Both end the call
// as a socket failure: to the player, a server that accepts and never answers looks like a dead
// connection.
struct Timeouts {
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
    std::chrono::milliseconds total{std::chrono::seconds(120)};
};

// Defaults: JSON calls to the backend (schedule pages, refresh, preference, notices, reports).
inline constexpr Timeouts kApiTimeouts{std::chrono::seconds(30), std::chrono::seconds(120)};
// File downloads: only a stall ends them, however large the file.
inline constexpr Timeouts kDownloadTimeouts{std::chrono::seconds(60), std::chrono::seconds(0)};

// Largest answer kept in memory (a schedule page, a token pair). A larger one ends as "error".
inline constexpr qint64 kMaxBufferedBody = 64LL * 1024 * 1024;

enum class Method { Get, Post, Patch };

// One backend call, built on the main thread (the token is read there) and copied to a worker.
struct Request {
    Method method = Method::Get;
    QString baseUrl;                                // `baseUrl` or `cmsUrl`, ending with "/"
    QString path;                                   // endpoint path, appended as plain text
    QList<std::pair<QString, QString>> query = {};  // replaces any query of the address
    bool withAuthorization = true;                  // false: activation only
    QString accessToken = {};                       // sent as "Bearer " + token ("" allowed)
    std::optional<QByteArray> jsonBody = {};        // UTF-8 JSON text, for POST and PATCH
    Timeouts timeouts = kApiTimeouts;
    qint64 maxBodyBytes = kMaxBufferedBody;
};

// A request that cannot be built (address not HTTPS, not valid). Ends the call as "error".
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The base address followed directly by the path, with `query` in the given order replacing any
// query of the address. Throws RequestError unless the result is a valid https address.
QUrl formAddress(const QString& baseUrl, const QString& path,
                 const QList<std::pair<QString, QString>>& query = {});

// The network request of a call: address, the process's TLS rule (system roots plus the
// configured CA file, peer verified), "Content-Type" "application/json" (with "; charset=utf-8"
// when a JSON body goes with it) and "Authorization" "Bearer <token>". Redirects are followed
// within the same origin only, so the token never reaches another host. A multipart upload
// replaces the content type afterwards. Throws RequestError.
QNetworkRequest buildRequest(const Request& request);

// A request for an address handed out by the backend (a signed file address): the TLS rule and
// no headers of ours. Throws RequestError unless `url` is a valid http or https address.
QNetworkRequest plainRequest(const QUrl& url);

// The outcome of one call.
struct Result {
    enum class Kind {
        Answered,       // the server answered with a status (see `status`)
        SocketFailure,  // the connection could not be made, broke, or timed out
        Failure,        // anything else: TLS verification, a bad request, too large, a sink error
    };
    Kind kind = Kind::Failure;
    int status = 0;        // Answered: the HTTP status
    QByteArray body;       // Answered with 200 and no sink: the whole body
    qint64 bodyBytes = 0;  // bytes of a 200 body received (also those handed to a sink)
    QString detail;        // for diagnostics: never a token, never a body

    bool isOk() const { return kind == Kind::Answered && status == 200; }

    // The reply text of the workers that tell a socket failure apart (schedule page,
    // background-image fetch): the body on 200, else the status in decimal, "no_internet", or
    // "error".
    QString replyText() const;
    // The same for workers that do not ("error" for a socket failure too).
    QString replyTextWithoutSocketFailure() const;
};

// Per-call hooks for replies watched by watchReply.
struct WatchOptions {
    Timeouts timeouts = kApiTimeouts;
    qint64 maxBodyBytes = kMaxBufferedBody;
    // When set, a 200 body is handed here chunk by chunk as it arrives instead of being kept;
    // returning false aborts the call as a Failure (disk full, say). Bodies of other statuses
    // are never handed over.
    std::function<bool(const QByteArray& chunk)> sink = {};
    // Bytes of a 200 body received so far and the announced total (-1 when unknown).
    std::function<void(qint64 received, qint64 total)> progress = {};
};

// Watches a reply that has just been sent: applies the time-outs, collects or streams the body
// and calls `done` exactly once, on the reply's thread, when it has finished. The reply is
// deleted afterwards (deleteLater).
void watchReply(QNetworkReply* reply, WatchOptions options, std::function<void(Result)> done);

// Sends one call on `manager` (on its thread) and reports the outcome once through `done`.
// A request that cannot be built reports a Failure at once (still through `done`).
void send(QNetworkAccessManager& manager, const Request& request, std::function<void(Result)> done);

// Classification of a finished reply (exposed for tests): status present means Answered unless
// a 200 body broke off; the network layer's connection errors are socket failures.
bool isSocketError(int networkError);

}  // namespace talvo::http
