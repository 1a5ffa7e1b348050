#include "core/backend/file_transfer.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace talvo {
namespace {

constexpr qint64 kChunkBytes = 256 * 1024;

struct Waiter {
    QPointer<QObject> context;
    std::function<void()> action;
};

// Targets being written, and who waits for them. Guarded, so transfers on several threads agree.
struct Registry {
    QMutex mutex;
    QSet<QString> busy;
    QMultiHash<QString, Waiter> waiters;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

QString keyOf(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void post(const Waiter& waiter) {
    if (waiter.context.isNull()) {
        return;
    }
    QMetaObject::invokeMethod(
        waiter.context.data(),
        [action = waiter.action] { ErrorGuard::run("file idle", [&] { action(); }); },
        Qt::QueuedConnection);
}

bool claim(const QString& key) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    if (r.busy.contains(key)) {
        return false;
    }
    r.busy.insert(key);
    return true;
}

void release(const QString& key) {
    Registry& r = registry();
    std::vector<Waiter> ready;
    {
        QMutexLocker lock(&r.mutex);
        r.busy.remove(key);
        const QList<Waiter> waiting = r.waiters.values(key);
        ready.assign(waiting.rbegin(), waiting.rend());  // values() lists the newest first
        r.waiters.remove(key);
    }
    for (const Waiter& waiter : ready) {
        post(waiter);
    }
}

// Makes what was written reach the disk before the rename makes it visible, so a power cut never
// leaves a renamed but empty file.
void syncToDisk(QFile& file) {
    file.flush();
#ifdef Q_OS_UNIX
    ::fsync(file.handle());
#endif
}

}  // namespace

FileTransfer::FileTransfer(QNetworkAccessManager& network, QUrl url, QString targetPath,
                           Options options, QObject* parent)
    : QObject(parent),
      m_network(network),
      m_url(std::move(url)),
      m_target(keyOf(targetPath)),
      m_options(options),
      m_part(partPath(m_target)) {}

FileTransfer::~FileTransfer() {
    if (m_started && !m_done) {
        m_done = true;
        if (m_reply) {
            m_reply->disconnect(this);
            m_reply->abort();
            m_reply->deleteLater();
        }
        if (m_claimed) {
            m_part.close();
            m_part.remove();
            release(m_target);
        }
    }
}

QString FileTransfer::partPath(const QString& targetPath) {
    return targetPath + QStringLiteral(".part");
}

bool FileTransfer::isBusy(const QString& targetPath) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.busy.contains(keyOf(targetPath));
}

void FileTransfer::whenIdle(const QString& targetPath, QObject* context,
                            std::function<void()> action) {
    Waiter waiter{QPointer<QObject>(context), std::move(action)};
    Registry& r = registry();
    {
        QMutexLocker lock(&r.mutex);
        const QString key = keyOf(targetPath);
        if (r.busy.contains(key)) {
            r.waiters.insert(key, std::move(waiter));
            return;
        }
    }
    post(waiter);
}

QString FileTransfer::describeUrl() const {
    // Signed addresses carry their credentials in the query: never log it.
    return m_url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

void FileTransfer::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    if (!claim(m_target)) {
        fail(QStringLiteral("another transfer is writing %1").arg(m_target));
        return;
    }
    m_claimed = true;
    if (!m_url.isValid() || m_url.scheme().isEmpty() || m_url.host().isEmpty()) {
        fail(QStringLiteral("not a usable address: %1").arg(describeUrl()));
        return;
    }
    // A ".part" left by a crash is simply overwritten.
    if (!m_part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("cannot write %1: %2").arg(m_part.fileName(), m_part.errorString()));
        return;
    }
    QNetworkRequest request(m_url);
    request.setSslConfiguration(tls::sslConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(m_options.idleTimeoutMs);
    m_reply = m_network.get(request);
    m_reply->setReadBufferSize(m_options.readBufferBytes);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &FileTransfer::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &FileTransfer::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &FileTransfer::onFinished);
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        if (m_done) {
            return;
        }
        // The total counts only when the answer announced it for the body as sent: the network
        // layer reports the received count as the total at the end of a body without a length,
        // and a compressed body's length is not the file's.
        const bool compressed = !m_reply->rawHeader("Content-Encoding").isEmpty();
        const bool announced = m_reply->header(QNetworkRequest::ContentLengthHeader).isValid();
        emit progress(received, compressed || !announced ? -1 : total);
    });
}

void FileTransfer::abort() {
    if (m_started && !m_done) {
        fail(QStringLiteral("aborted"));
    }
}

bool FileTransfer::statusAccepted() {
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        return true;  // no answer yet
    }
    m_result.httpStatus = status.toInt();
    if (m_result.httpStatus == 200) {
        return true;
    }
    fail(QStringLiteral("status %1 from %2").arg(m_result.httpStatus).arg(describeUrl()));
    return false;
}

void FileTransfer::onMetaData() {
    if (m_done) {
        return;
    }
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Redirections are followed by the network layer; judge the final answer only.
    if (status.isValid() && status.toInt() >= 300 && status.toInt() < 400) {
        return;
    }
    statusAccepted();
}

void FileTransfer::onReadyRead() {
    if (m_done || !statusAccepted()) {
        return;
    }
    while (m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(kChunkBytes);
        if (chunk.isEmpty()) {
            break;
        }
        if (m_options.maximumBytes >= 0 && m_result.bytes + chunk.size() > m_options.maximumBytes) {
            fail(QStringLiteral("%1 is longer than %2 bytes")
                     .arg(describeUrl())
                     .arg(m_options.maximumBytes));
            return;
        }
        if (m_part.write(chunk) != chunk.size()) {
            fail(
                QStringLiteral("cannot write %1: %2").arg(m_part.fileName(), m_part.errorString()));
            return;
        }
        m_result.bytes += chunk.size();
    }
}

void FileTransfer::onFinished() {
    if (m_done) {
        return;
    }
    if (m_reply->error() != QNetworkReply::NoError) {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200) {
            m_result.httpStatus = status.toInt();
            fail(QStringLiteral("status %1 from %2").arg(m_result.httpStatus).arg(describeUrl()));
        } else {
            QString why = m_reply->errorString();
            why.replace(m_url.toString(), describeUrl());
            fail(QStringLiteral("transfer of %1 failed after %2 bytes: %3")
                     .arg(describeUrl())
                     .arg(m_result.bytes)
                     .arg(why));
        }
        return;
    }
    if (!m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        fail(QStringLiteral("no answer from %1").arg(describeUrl()));
        return;
    }
    onReadyRead();
    if (m_done) {
        return;
    }
    const bool compressed = !m_reply->rawHeader("Content-Encoding").isEmpty();
    const QVariant announced = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (!compressed && announced.isValid() && announced.toLongLong() != m_result.bytes) {
        fail(QStringLiteral("%1 announced %2 bytes but sent %3")
                 .arg(describeUrl())
                 .arg(announced.toLongLong())
                 .arg(m_result.bytes));
        return;
    }
    if (m_result.bytes < m_options.minimumBytes) {
        fail(QStringLiteral("%1 sent %2 bytes, fewer than the expected %3")
                 .arg(describeUrl())
                 .arg(m_result.bytes)
                 .arg(m_options.minimumBytes));
        return;
    }
    complete();
}

void FileTransfer::complete() {
    syncToDisk(m_part);
    m_part.close();
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(m_part.fileName().toStdU16String()),
                            std::filesystem::path(m_target.toStdU16String()), error);
    if (error) {
        fail(QStringLiteral("cannot move %1 into place: %2")
                 .arg(m_target, QString::fromStdString(error.message())));
        return;
    }
    m_result.ok = true;
    m_result.error.clear();
    finish();
}

void FileTransfer::fail(const QString& error) {
    if (m_done) {
        return;
    }
    m_result.ok = false;
    m_result.error = error;
    if (m_claimed) {  // the ".part" of a busy target belongs to the transfer that claimed it
        m_part.close();
        m_part.remove();
    }
    finish();
}

void FileTransfer::finish() {
    m_done = true;
    if (m_reply) {
        m_reply->disconnect(this);
        // Aborted on the next turn of the event loop: aborting from inside one of the reply's own
        // signals makes the network layer report the error twice. A reply that has flagged its
        // own error is ending already.
        if (m_reply->isRunning() && m_reply->error() == QNetworkReply::NoError) {
            QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (m_claimed) {
        m_claimed = false;
        release(m_target);
    }
    QMetaObject::invokeMethod(
        this, [this] { emit finished(m_result); }, Qt::QueuedConnection);
}

}  // namespace talvo
