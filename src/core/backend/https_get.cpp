#include "core/backend/https_get.h"

#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "core/runtime/error_guard.h"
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
// Header and chunk-size lines are read in pieces of this size.
constexpr qint64 kLineReadBytes = 64 * 1024;
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxRedirects = 5;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Value of a header line "Name: value" when the name matches (case-insensitive).
std::optional<QByteArray> headerValue(const QByteArray& line, const QByteArray& name) {
    const qsizetype colon = line.indexOf(':');
    if (colon < 0 || line.left(colon).trimmed().toLower() != name) {
        return std::nullopt;
    }
    return line.mid(colon + 1).trimmed();
}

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

QString HttpsGet::describe() const {
    return m_url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

void HttpsGet::start() {
    m_idle = new QTimer(this);
    m_idle->setSingleShot(true);
    m_idle->setInterval(m_options.idleTimeoutMs);
    connect(m_idle, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("no data from %1 for %2 ms")
                 .arg(describe())
                 .arg(m_options.idleTimeoutMs));
    });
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
        fail(QStringLiteral("not a usable https address: %1")
                 .arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
        return;
    }
    m_url = url;
    m_pending.clear();
    m_body = Body::Headers;
    m_chunk = Chunk::Size;
    m_announced = -1;
    m_chunkLeft = 0;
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
                    return;  // judged by onDisconnected with what has arrived
                }
                fail(QStringLiteral("transfer of %1 failed after %2 bytes: %3")
                         .arg(describe())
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
    m_idle->start();
    while (!m_done && m_socket != nullptr && m_socket->bytesAvailable() > 0) {
        if (m_body == Body::Sized || m_body == Body::UntilClose) {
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
        if (m_body == Body::Headers) {
            m_pending.append(m_buffer.constData(), n);
            if (!parseHeaders()) {
                continue;  // incomplete (read on), failed, or redirected (a new socket)
            }
            const QByteArray rest = std::exchange(m_pending, QByteArray());
            if (!consumeBody(rest.constData(), rest.size())) {
                return;
            }
        } else if (!consumeBody(m_buffer.constData(), n)) {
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
    qint64 room = m_out.size() - m_outUsed;
    if (m_body == Body::Sized) {
        // One byte more than announced is enough to tell that the peer sent too much.
        room = std::min(room, m_announced - m_outcome.bytes + 1);
    }
    const qint64 n = m_socket->read(m_out.data() + m_outUsed, room);
    if (n <= 0) {
        if (n < 0) {
            fail(QStringLiteral("transfer of %1 failed after %2 bytes: %3")
                     .arg(describe())
                     .arg(m_outcome.bytes)
                     .arg(m_socket->errorString()));
        }
        return false;
    }
    if (!accept(n)) {
        return false;
    }
    m_outUsed += n;
    if (m_body == Body::Sized && m_outcome.bytes == m_announced) {
        complete();
        return false;
    }
    return true;
}

// Returns true once the headers are read and the body begins (its first bytes left in m_pending).
bool HttpsGet::parseHeaders() {
    const qsizetype end = m_pending.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_pending.size() > kMaxHeaderBytes) {
            fail(QStringLiteral("the answer of %1 has oversized headers").arg(describe()));
        }
        return false;
    }
    const QList<QByteArray> lines = m_pending.left(end).split('\n');
    m_pending.remove(0, end + 4);
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    bool numeric = false;
    const int status = statusLine.size() >= 2 ? statusLine[1].toInt(&numeric) : 0;
    if (!statusLine.first().startsWith("HTTP/1.") || !numeric) {
        fail(QStringLiteral("%1 did not answer in HTTP/1.1").arg(describe()));
        return false;
    }
    QByteArray location;
    QByteArray encoding;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (auto value = headerValue(line, "content-length")) {
            bool ok = false;
            m_announced = value->toLongLong(&ok);
            if (!ok || m_announced < 0) {
                fail(QStringLiteral("%1 announced an unreadable length").arg(describe()));
                return false;
            }
        } else if (auto coding = headerValue(line, "transfer-encoding")) {
            chunked = coding->toLower().contains("chunked");
        } else if (auto where = headerValue(line, "location")) {
            location = *where;
        } else if (auto contentCoding = headerValue(line, "content-encoding")) {
            encoding = contentCoding->toLower();
        }
    }
    m_outcome.status = status;
    if (isRedirect(status) && !location.isEmpty()) {
        if (++m_redirects > kMaxRedirects) {
            fail(QStringLiteral("too many redirections from %1").arg(describe()));
            return false;
        }
        const QUrl next = m_url.resolved(QUrl::fromEncoded(location));
        dropSocket();
        connectTo(next);
        return false;
    }
    if (status != 200) {
        fail(QStringLiteral("status %1 from %2").arg(status).arg(describe()));
        return false;
    }
    if (!encoding.isEmpty() && encoding != "identity") {
        fail(QStringLiteral("%1 sent a compressed body").arg(describe()));
        return false;
    }
    if (chunked) {
        m_body = Body::Chunked;
        m_announced = -1;
    } else if (m_announced >= 0) {
        m_body = Body::Sized;
    } else {
        m_body = Body::UntilClose;
    }
    if (m_options.maximumBytes >= 0 && m_announced > m_options.maximumBytes) {
        fail(QStringLiteral("%1 is longer than %2 bytes")
                 .arg(describe())
                 .arg(m_options.maximumBytes));
        return false;
    }
    if (m_events.progress) {
        m_events.progress(0, m_announced);
        m_reported = 0;
        m_sinceReport.start();
    }
    m_out.resize(kWriteBytes);
    m_outUsed = 0;
    if (m_body == Body::Sized && m_announced == 0) {
        complete();
        return false;
    }
    return true;
}

bool HttpsGet::consumeBody(const char* data, qint64 size) {
    switch (m_body) {
        case Body::Sized:
            if (!writeBody(data, size)) {
                return false;
            }
            if (m_outcome.bytes == m_announced) {
                complete();
                return false;
            }
            return true;
        case Body::UntilClose:
            return writeBody(data, size);
        case Body::Chunked:
            m_pending.append(data, size);
            return consumeChunked();
        case Body::Headers:
            break;
    }
    return true;
}

bool HttpsGet::consumeChunked() {
    qsizetype at = 0;
    bool ok = true;
    while (ok && at < m_pending.size()) {
        if (m_chunk == Chunk::Data) {
            const qint64 n = std::min<qint64>(m_chunkLeft, m_pending.size() - at);
            if (!writeBody(m_pending.constData() + at, n)) {
                return false;
            }
            at += n;
            m_chunkLeft -= n;
            if (m_chunkLeft == 0) {
                m_chunk = Chunk::DataEnd;
            }
            continue;
        }
        const qsizetype lineEnd = m_pending.indexOf("\r\n", at);
        if (lineEnd < 0) {
            if (m_pending.size() - at > kMaxHeaderBytes) {
                fail(QStringLiteral("%1 sent a malformed chunked body").arg(describe()));
                return false;
            }
            break;
        }
        const QByteArray line = m_pending.mid(at, lineEnd - at);
        at = lineEnd + 2;
        if (m_chunk == Chunk::DataEnd) {
            ok = line.isEmpty();
            m_chunk = Chunk::Size;
        } else if (m_chunk == Chunk::Size) {
            const qsizetype extension = line.indexOf(';');
            const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
            m_chunkLeft = digits.toLongLong(&ok, 16);
            ok = ok && m_chunkLeft >= 0;
            m_chunk = m_chunkLeft == 0 ? Chunk::Trailer : Chunk::Data;
        } else if (line.isEmpty()) {  // the empty line that ends the trailer
            m_pending.clear();
            complete();
            return false;
        }
    }
    if (!ok) {
        fail(QStringLiteral("%1 sent a malformed chunked body").arg(describe()));
        return false;
    }
    m_pending.remove(0, at);
    return true;
}

// Counts `size` more body bytes, or fails when they pass a bound.
bool HttpsGet::accept(qint64 size) {
    if (m_body == Body::Sized && m_outcome.bytes + size > m_announced) {
        fail(
            QStringLiteral("%1 announced %2 bytes but sent more").arg(describe()).arg(m_announced));
        return false;
    }
    if (m_options.maximumBytes >= 0 && m_outcome.bytes + size > m_options.maximumBytes) {
        fail(QStringLiteral("%1 is longer than %2 bytes")
                 .arg(describe())
                 .arg(m_options.maximumBytes));
        return false;
    }
    m_outcome.bytes += size;
    return true;
}

bool HttpsGet::writeBody(const char* data, qint64 size) {
    if (!accept(size)) {
        return false;
    }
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
    if (m_outUsed > 0 && m_file.write(m_out.constData(), m_outUsed) != m_outUsed) {
        fail(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return false;
    }
    m_outUsed = 0;
    return true;
}

// Tells the progress at most once per interval (the last report always), so that a fast
// transfer does not flood the receiver with events.
void HttpsGet::reportProgress(bool last) {
    if (!m_events.progress || m_body == Body::Headers || m_outcome.bytes == m_reported) {
        return;
    }
    if (!last && m_sinceReport.isValid() &&
        !m_sinceReport.hasExpired(m_options.progressIntervalMs)) {
        return;
    }
    m_sinceReport.start();
    m_reported = m_outcome.bytes;
    m_events.progress(m_outcome.bytes, m_announced);
}

void HttpsGet::onDisconnected() {
    if (m_done) {
        return;
    }
    onReadyRead();  // what arrived with the close
    if (m_done) {
        return;
    }
    if (m_body == Body::UntilClose) {
        complete();
    } else if (m_body == Body::Headers) {
        fail(QStringLiteral("no answer from %1").arg(describe()));
    } else if (m_body == Body::Chunked) {
        fail(QStringLiteral("the body of %1 ended early after %2 bytes")
                 .arg(describe())
                 .arg(m_outcome.bytes));
    } else {
        fail(QStringLiteral("%1 announced %2 bytes but sent %3")
                 .arg(describe())
                 .arg(m_announced)
                 .arg(m_outcome.bytes));
    }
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
    dropSocket();
    m_file.close();
    if (m_events.done) {
        m_events.done(m_outcome);
    }
}

}  // namespace talvo
