#include "core/backend/https_get.h"

#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/log_scrub.h"
#include "core/version.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace talvo {
namespace {

// The socket decrypts at most this far ahead of what has been taken from it.
constexpr qint64 kSocketBufferBytes = 1024 * 1024;
// The body goes to the file in writes of this size: few system calls, one reused buffer.
constexpr qsizetype kWriteBytes = 1024 * 1024;
// The head and chunked bodies are read in pieces of this size.
constexpr qint64 kLineReadBytes = 64 * 1024;
constexpr int kMaxRedirects = 5;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What QSslSocket reports when the peer has closed TLS (and not only the connection).
QString tlsClosedText() {
    return QSslSocket::tr("The TLS/SSL connection has been closed");
}

// Rate samples per window: the floor is judged over the bytes of the last window, sampled in
// quarters of it.
constexpr int kRateChecksPerWindow = 4;

}  // namespace

HttpsGet::HttpsGet(QUrl url, QString filePath, Options options, Events events)
    : m_url(std::move(url)),
      m_file(std::move(filePath)),
      m_options(std::move(options)),
      m_events(std::move(events)) {}

HttpsGet::~HttpsGet() {
    if (m_socket != nullptr) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void HttpsGet::start() {
    m_idle = new QTimer(this);
    m_idle->setSingleShot(true);
    m_idle->setInterval(m_options.idleTimeoutMs);
    connect(m_idle, &QTimer::timeout, this, [this] {
        if (m_awaitingClose) {
            complete();  // the peer keeps the connection open but sent nothing more
            return;
        }
        fail(QStringLiteral("no data from %1 for %2 ms")
                 .arg(logging::addressForLog(m_url))
                 .arg(m_options.idleTimeoutMs));
    });
    if (m_options.minRateBytesPerSecond > 0 && m_options.rateWindowMs > 0) {
        m_rate = new QTimer(this);
        m_rate->setTimerType(Qt::PreciseTimer);
        m_rate->setInterval(std::max(1, m_options.rateWindowMs / kRateChecksPerWindow));
        connect(m_rate, &QTimer::timeout, this, [this] { checkRate(); });
        m_rateSamples = {0};
        m_rate->start();
    }
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    connectTo(m_url);
}

void HttpsGet::abort() {
    fail(QStringLiteral("aborted"));
}

void HttpsGet::connectTo(const QUrl& url) {
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        fail(QStringLiteral("not a usable https address: %1").arg(logging::addressForLog(url)));
        return;
    }
    m_url = url;
    m_outcome.status = 0;
    m_tlsClosed = false;
    m_awaitingClose = false;
    m_parser = std::make_unique<HttpResponseParser>(
        HttpResponseParser::Bounds{m_options.maximumBytes, m_options.unannouncedBytes});
    m_headDone = false;
    m_socket = new QSslSocket(this);
    m_socket->setSslConfiguration(m_options.tls);
    // Bounded: on a fast link the socket would otherwise decrypt ahead into memory without limit.
    m_socket->setReadBufferSize(kSocketBufferBytes);
    connect(m_socket, &QSslSocket::encrypted, this,
            [this] { ErrorGuard::run("download", [this] { sendRequest(); }); });
    connect(m_socket, &QSslSocket::readyRead, this,
            [this] { ErrorGuard::run("download", [this] { onReadyRead(); }); });
    connect(m_socket, &QSslSocket::disconnected, this,
            [this] { ErrorGuard::run("download", [this] { onDisconnected(); }); });
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) {
                if (e == QAbstractSocket::RemoteHostClosedError) {
                    // The TLS layer tells the peer's TLS close this way (the same text Qt gives
                    // it); a connection that simply ends tells only the plain socket's.
                    if (m_socket != nullptr && m_socket->errorString() == tlsClosedText()) {
                        m_tlsClosed = true;
                    }
                    return;  // judged by onDisconnected with what has arrived
                }
                fail(QStringLiteral("transfer of %1 failed after %2 bytes: %3")
                         .arg(logging::addressForLog(m_url))
                         .arg(m_outcome.bytes)
                         .arg(m_socket != nullptr ? m_socket->errorString() : QString()));
            });
    m_idle->start();
    m_socket->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
}

void HttpsGet::dropSocket() {
    if (m_socket != nullptr) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
}

void HttpsGet::sendRequest() {
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (m_url.hasQuery()) {
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    }
    const QByteArray host =
        m_url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1();
    QByteArray request =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: talvo-player/" +
        QByteArray(version::kVersion) +
        "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
    m_socket->write(request);
    m_idle->start();
}

void HttpsGet::onReadyRead() {
    if (m_done || m_socket == nullptr || m_socket->bytesAvailable() <= 0) {
        return;
    }
    if (m_awaitingClose) {
        fail(QStringLiteral("%1: announced %2 bytes but sent more")
                 .arg(logging::addressForLog(m_url))
                 .arg(m_parser->head().contentLength));
        return;
    }
    m_idle->start();
    const auto sink = [this](const char* data, qint64 size) { return writeBody(data, size); };
    while (!m_done && m_socket != nullptr && m_socket->bytesAvailable() > 0) {
        if (m_headDone && m_parser->head().framing != HttpResponseParser::Framing::Chunked) {
            // The body is read straight into the write buffer: no copy on the way to the file.
            if (!readBodyDirect()) {
                break;
            }
            continue;
        }
        if (m_buffer.size() != kLineReadBytes) {
            m_buffer.resize(kLineReadBytes);
        }
        const qint64 n = m_socket->read(m_buffer.data(), kLineReadBytes);
        if (n <= 0) {
            break;
        }
        m_socketBytes += n;
        HttpResponseParser::Status status =
            m_parser->feed(QByteArrayView(m_buffer.constData(), n), sink);
        if (status == HttpResponseParser::Status::HeadReady) {
            if (!headReady()) {
                return;  // failed, or redirected (a new socket)
            }
            status = m_parser->feed({}, sink);  // the body bytes that came with the head
        }
        if (!judge(status)) {
            return;
        }
    }
    if (!m_done) {
        reportProgress(false);
    }
}

// Returns false when nothing more is to be read now (or the transfer has ended).
bool HttpsGet::readBodyDirect() {
    if (m_outUsed == m_out.size() && !flushOut()) {
        return false;
    }
    const qint64 room = m_parser->directRoom(m_out.size() - m_outUsed);
    const qint64 n = m_socket->read(m_out.data() + m_outUsed, room);
    if (n <= 0) {
        if (n < 0) {
            fail(QStringLiteral("transfer of %1 failed after %2 bytes: %3")
                     .arg(logging::addressForLog(m_url))
                     .arg(m_outcome.bytes)
                     .arg(m_socket->errorString()));
        }
        return false;
    }
    m_socketBytes += n;
    const HttpResponseParser::Status status = m_parser->acceptDirect(n);
    if (status != HttpResponseParser::Status::Failed) {
        m_outUsed += n;
    }
    return judge(status);
}

// Carries the parser's verdict out; false when the transfer has ended.
bool HttpsGet::judge(HttpResponseParser::Status status) {
    m_outcome.bytes = m_parser->bodyBytes();
    switch (status) {
        case HttpResponseParser::Status::Complete:
            if (m_parser->head().framing == HttpResponseParser::Framing::Sized &&
                m_socket != nullptr && m_socket->state() == QAbstractSocket::ConnectedState) {
                awaitClose();
            } else {
                complete();
            }
            return false;
        case HttpResponseParser::Status::Failed:
            if (m_outcome.status == 0) {
                m_outcome.status = m_parser->head().status;
            }
            fail(QStringLiteral("%1: %2").arg(logging::addressForLog(m_url), m_parser->error()));
            return false;
        case HttpResponseParser::Status::NeedMore:
        case HttpResponseParser::Status::HeadReady:
            break;
    }
    return !m_done;
}

// The head has been read: follows a redirection, refuses what cannot be the file, and makes
// sure an announced body fits on the disk. True when the body is to be read.
bool HttpsGet::headReady() {
    const HttpResponseParser::Head& head = m_parser->head();
    m_outcome.status = head.status;
    if (isRedirect(head.status) && !head.location.isEmpty()) {
        if (++m_redirects > kMaxRedirects) {
            fail(
                QStringLiteral("too many redirections from %1").arg(logging::addressForLog(m_url)));
            return false;
        }
        const QUrl next = m_url.resolved(QUrl::fromEncoded(head.location));
        dropSocket();
        connectTo(next);
        return false;
    }
    if (head.status != 200) {
        fail(QStringLiteral("status %1 from %2")
                 .arg(head.status)
                 .arg(logging::addressForLog(m_url)));
        return false;
    }
    if (!head.contentEncoding.isEmpty() && head.contentEncoding != "identity") {
        fail(QStringLiteral("%1 sent a compressed body").arg(logging::addressForLog(m_url)));
        return false;
    }
    if (head.framing == HttpResponseParser::Framing::Sized && m_options.roomFor) {
        const QString problem = m_options.roomFor(head.contentLength);
        if (!problem.isEmpty()) {
            m_outcome.lackOfSpace = true;
            fail(QStringLiteral("%1: %2").arg(logging::addressForLog(m_url), problem));
            return false;
        }
    }
    m_headDone = true;
    if (m_events.progress) {
        m_events.progress(0, head.contentLength);
        m_reported = 0;
        m_sinceReport.start();
    }
    m_out.resize(kWriteBytes);
    m_outUsed = 0;
    return true;
}

bool HttpsGet::writeBody(const char* data, qint64 size) {
    while (size > 0) {
        if (m_outUsed == m_out.size() && !flushOut()) {
            return false;
        }
        const qint64 n = std::min<qint64>(size, m_out.size() - m_outUsed);
        std::memcpy(m_out.data() + m_outUsed, data, static_cast<std::size_t>(n));
        m_outUsed += n;
        data += n;
        size -= n;
    }
    return true;
}

bool HttpsGet::flushOut() {
    if (m_outUsed == 0) {
        return true;
    }
    // A body of unknown length is written only while the disk keeps its reserve.
    const bool unannounced = m_parser->head().framing != HttpResponseParser::Framing::Sized;
    if (unannounced && m_options.roomFor) {
        const QString problem = m_options.roomFor(m_outUsed);
        if (!problem.isEmpty()) {
            m_outcome.lackOfSpace = true;
            fail(QStringLiteral("%1: %2").arg(logging::addressForLog(m_url), problem));
            return false;
        }
    }
    if (m_file.write(m_out.constData(), m_outUsed) != m_outUsed) {
        m_outcome.lackOfSpace = m_options.roomFor && !m_options.roomFor(m_outUsed).isEmpty();
        fail(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return false;
    }
    m_outUsed = 0;
    return true;
}

// Cuts a transfer that moved fewer bytes than the floor over the last window.
void HttpsGet::checkRate() {
    if (m_done) {
        return;
    }
    m_rateSamples.push_back(m_socketBytes);
    if (static_cast<int>(m_rateSamples.size()) <= kRateChecksPerWindow) {
        return;
    }
    const qint64 moved = m_rateSamples.back() - m_rateSamples.front();
    m_rateSamples.pop_front();
    const qint64 floor = m_options.minRateBytesPerSecond * m_options.rateWindowMs / 1000;
    if (moved < floor) {
        fail(QStringLiteral("%1 sent %2 bytes in the last %3 ms, slower than %4 bytes per second")
                 .arg(logging::addressForLog(m_url))
                 .arg(moved)
                 .arg(m_options.rateWindowMs)
                 .arg(m_options.minRateBytesPerSecond));
    }
}

// Tells the progress at most once per interval (the last report always), so that a fast
// transfer does not flood the receiver with events.
void HttpsGet::reportProgress(bool last) {
    if (!m_events.progress || !m_headDone || m_outcome.bytes == m_reported) {
        return;
    }
    if (!last && m_sinceReport.isValid() &&
        !m_sinceReport.hasExpired(m_options.progressIntervalMs)) {
        return;
    }
    m_sinceReport.start();
    m_reported = m_outcome.bytes;
    m_events.progress(m_outcome.bytes, m_parser->head().contentLength);
}

// The announced length has come. A server that sends more than it announced sends it before it
// closes: the body is whole once the connection closes with nothing more, or once nothing more
// came for `closeGraceMs` (a server that keeps the connection open).
void HttpsGet::awaitClose() {
    if (!flushOut()) {
        return;
    }
    m_awaitingClose = true;
    m_idle->start(m_options.closeGraceMs);
    if (m_socket->bytesAvailable() > 0) {
        onReadyRead();
    }
}

void HttpsGet::onDisconnected() {
    if (m_done) {
        return;
    }
    if (m_awaitingClose) {
        onReadyRead();  // what arrived with the close
        if (!m_done) {
            complete();
        }
        return;
    }
    onReadyRead();  // what arrived with the close
    if (m_done || m_parser == nullptr) {
        return;
    }
    // A body that runs until the close is whole only when the peer closed TLS: a connection that
    // merely ends may have been cut anywhere.
    if (m_headDone && m_parser->head().framing == HttpResponseParser::Framing::UntilClose &&
        !m_tlsClosed) {
        fail(QStringLiteral("the body of %1 ended without the TLS close after %2 bytes")
                 .arg(logging::addressForLog(m_url))
                 .arg(m_parser->bodyBytes()));
        return;
    }
    judge(m_parser->closed());
}

void HttpsGet::complete() {
    if (!flushOut()) {
        return;
    }
    reportProgress(true);
#ifdef Q_OS_UNIX
    // What was written reaches the disk before a rename can make it visible.
    if (::fsync(m_file.handle()) != 0) {
        fail(QStringLiteral("cannot write %1 to disk").arg(m_file.fileName()));
        return;
    }
#endif
    m_outcome.ok = true;
    finish();
}

void HttpsGet::fail(const QString& error) {
    if (m_done) {
        return;
    }
    m_outcome.ok = false;
    m_outcome.error = error;
    finish();
}

void HttpsGet::finish() {
    m_done = true;
    if (m_idle != nullptr) {
        m_idle->stop();
    }
    if (m_rate != nullptr) {
        m_rate->stop();
    }
    dropSocket();
    m_file.close();
    if (m_events.done) {
        m_events.done(m_outcome);
    }
}

}  // namespace talvo
