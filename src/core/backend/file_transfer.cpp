/*
 * Fetches one HTTPS body into a partial file and renames it onto its target once whole. start()
 * claims the target in a process-wide registry, checks address and disk room, makes the folders
 * and gives the work to an HttpsGet on its own thread. Its outcome comes back queued to
 * onOutcome(), and success, failure and abort alike end in finish(), which frees the target and
 * then queues the signal. The worker must be stopped before its file is renamed or removed, and
 * the target released only after that.
 */
#include "core/backend/file_transfer.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/backend/download_limits.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/log_scrub.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"

namespace talvo {
namespace {

struct Waiter {
    QPointer<QObject> context;
    std::function<void()> action;
};

// Targets being written, and who waits for them. Guarded, so transfers on several threads agree.
struct Registry {
    QMutex mutex;
    QSet<QString> busy;
    // Holds entries only for keys that are in `busy`: whenIdle() adds and release() removes them
    // under the same lock.
    QMultiHash<QString, Waiter> waiters;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Claims, waits and queries all go through this form, so "x/../a.mp4" and "a.mp4" count as one
// target.
QString keyOf(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Queued even when the context lives on the calling thread, so an action never runs inside
// release() or whenIdle().
void post(const Waiter& waiter) {
    if (waiter.context.isNull()) {
        return;
    }
    QMetaObject::invokeMethod(
        waiter.context.data(),
        [action = waiter.action] { ErrorGuard::run("file idle", [&] { action(); }); },
        Qt::QueuedConnection);
}

// Test and insert share one lock, so of two transfers racing for a key exactly one gets true.
bool claim(const QString& key) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    if (r.busy.contains(key)) {
        return false;
    }
    r.busy.insert(key);
    return true;
}

// Frees the key and takes its waiters out in one locked step. A concurrent whenIdle() thus either
// is collected here or finds the key free and posts itself; no waiter is stranded. All waiters are
// woken, none gets the claim, so an action may find the target busy again.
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

}  // namespace

// `m_part` is built from `m_target`, so `m_target` has to stay declared before it.
FileTransfer::FileTransfer(QUrl url, QString targetPath, Options options, QObject* parent)
    : QObject(parent),
      m_url(std::move(url)),
      m_target(keyOf(targetPath)),
      m_options(options),
      m_part(partPath(m_target)) {}

FileTransfer::~FileTransfer() {
    if (m_started && !m_done) {
        m_done = true;
        stopWorker();
        // The release comes last: the next transfer for this target uses the same partial path,
        // and its file would be the one removed.
        if (m_claimed) {
            m_part.remove();
            release(m_target);
        }
    }
    stopWorker();
}

QString FileTransfer::partFolder(const QString& folder) {
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) + QStringLiteral(".partial");
}

QString FileTransfer::partPath(const QString& targetPath) {
    const QFileInfo target(targetPath);
    return partFolder(target.absolutePath()) + QLatin1Char('/') + target.fileName();
}

bool FileTransfer::isBusy(const QString& targetPath) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.busy.contains(keyOf(targetPath));
}

// The waiter is moved only on the path that returns, so the post() below still has it whole.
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

void FileTransfer::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    // Fails with `m_claimed` still false, so fail() and finish() leave the other transfer's
    // partial file and registry entry alone.
    if (!claim(m_target)) {
        fail(QStringLiteral("another transfer is writing %1").arg(m_target));
        return;
    }
    m_claimed = true;
    if (!m_url.isValid() || m_url.scheme() != QLatin1String("https") || m_url.host().isEmpty()) {
        fail(QStringLiteral("not a usable address: %1").arg(logging::addressForLog(m_url)));
        return;
    }
    const DownloadLimits limits = DownloadLimits::current();
    const QString folder = QFileInfo(m_target).absolutePath();
    if (m_options.expectedBytes > 0) {
        const QString problem = limits.lackOfRoom(folder, m_options.expectedBytes);
        if (!problem.isEmpty()) {
            fail(QStringLiteral("%1 not fetched: %2").arg(QFileInfo(m_target).fileName(), problem),
                 true);
            return;
        }
    }
    for (const QString& path : {folder, QFileInfo(m_part.fileName()).absolutePath()}) {
        if (!QDir().mkpath(path)) {
            fail(QStringLiteral("cannot make the folder %1").arg(path));
            return;
        }
    }
    // The body is read and written on a thread of its own: straight from the socket into the
    // partial file (one left by a crash is simply overwritten), never through this thread.
    HttpsGet::Options options;
    options.tls = tls::sslConfiguration();
    options.idleTimeoutMs = m_options.idleTimeoutMs;
    options.maximumBytes = m_options.maximumBytes;
    // A bound of 0 counts as a bound; only a negative one, such as the default -1, falls back to
    // the process's limit.
    options.unannouncedBytes =
        m_options.maximumBytes >= 0 ? m_options.maximumBytes : limits.maxUnannouncedBytes;
    options.minRateBytesPerSecond = limits.minRateBytesPerSecond;
    options.rateWindowMs = limits.rateWindowMs;
    // Captures copies, not `this`, so the check does not reach into this object from the worker.
    options.roomFor = [limits, folder](qint64 bytes) { return limits.lackOfRoom(folder, bytes); };
    HttpsGet::Events events;
    // Both events hop to this object's thread, so its members are touched there only. Progress
    // queued before the end may arrive after it, hence the `m_done` test.
    events.progress = [this](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(
            this,
            [this, received, total] {
                if (!m_done) {
                    emit progress(received, total);
                }
            },
            Qt::QueuedConnection);
    };
    events.done = [this](const HttpsGet::Outcome& outcome) {
        QMetaObject::invokeMethod(
            this, [this, outcome] { onOutcome(outcome); }, Qt::QueuedConnection);
    };
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("download"));
    // Made without a parent, which moveToThread() requires.
    m_get = new HttpsGet(m_url, m_part.fileName(), options, std::move(events));
    m_get->moveToThread(m_thread.get());
    // Deleted on its own thread as that ends (its timers belong to it): that aborts its socket
    // and closes the file.
    connect(m_thread.get(), &QThread::finished, m_get, &QObject::deleteLater);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_get, [get = m_get] { ErrorGuard::run("download", [get] { get->start(); }); },
        Qt::QueuedConnection);
}

void FileTransfer::abort() {
    if (m_started && !m_done) {
        fail(QStringLiteral("aborted"));
    }
}

// An outcome may already be queued when abort() ends the transfer; without the `m_done` test
// finished() would be emitted twice.
void FileTransfer::onOutcome(const HttpsGet::Outcome& outcome) {
    if (m_done) {
        return;
    }
    m_result.httpStatus = outcome.status;
    m_result.bytes = outcome.bytes;
    if (!outcome.ok) {
        fail(outcome.error, outcome.lackOfSpace);
        return;
    }
    // With the default minimum of 0 an empty body passes; with a minimum of 1 it fails.
    if (m_result.bytes < m_options.minimumBytes) {
        fail(QStringLiteral("%1 sent %2 bytes, fewer than the expected %3")
                 .arg(logging::addressForLog(m_url))
                 .arg(m_result.bytes)
                 .arg(m_options.minimumBytes));
        return;
    }
    complete();
}

// Blocks until the worker's thread has ended, so it must not run on that thread. Afterwards the
// partial file is closed.
void FileTransfer::stopWorker() {
    if (m_thread) {
        // The worker's object goes with its thread (see start()).
        m_thread->quit();
        m_thread->wait();
        m_get = nullptr;
        m_thread.reset();
    }
}

void FileTransfer::complete() {
    stopWorker();
    std::error_code error;
    // Replaces a target that already exists, which QFile::rename() would refuse to do. The claim
    // is still held here.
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

// The first failure wins; later ones are dropped by `m_done`.
void FileTransfer::fail(const QString& error, bool lackOfSpace) {
    if (m_done) {
        return;
    }
    m_result.ok = false;
    m_result.error = error;
    m_result.lackOfSpace = lackOfSpace;
    stopWorker();
    if (m_claimed) {  // the partial file of a busy target belongs to the transfer that claimed it
        m_part.remove();
    }
    finish();
}

// The target is released before the signal is queued, so waiters on this thread run ahead of the
// finished() slots and a slot may find the target claimed again. `m_result` no longer changes once
// `m_done` is set, so the queued call can read it.
void FileTransfer::finish() {
    m_done = true;
    if (m_claimed) {
        m_claimed = false;
        release(m_target);
    }
    QMetaObject::invokeMethod(
        this, [this] { emit finished(m_result); }, Qt::QueuedConnection);
}

}  // namespace talvo
