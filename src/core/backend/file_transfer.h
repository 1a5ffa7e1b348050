#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "core/backend/https_get.h"

class QThread;

namespace talvo {

// Streams the body of one HTTPS GET into a file. The body is written to a partial file as it
// arrives, with a bounded read buffer, so memory does not grow with the file; only a complete body
// is renamed onto the target. The partial file lies in a folder beside the target's own folder
// (partPath()), so no file of the target's folder can be taken for it, whatever its name. A
// transfer fails, leaving nothing at the target and no partial file behind, when:
// - the answer's status is not 200 (an error page is never stored);
// - the answer is malformed, the connection breaks, or the body is shorter or longer than its
//   framing says (announced length, chunked coding);
// - the body is shorter than `minimumBytes`, or longer than `maximumBytes` (without that bound:
//   longer than the process's bound for bodies of unknown length, DownloadLimits);
// - the file would leave less than the disk reserve free (DownloadLimits): `expectedBytes` is
//   checked before the transfer starts, the announced length before the body is written, and a
//   body of unknown length as it is written;
// - no byte arrives for `idleTimeoutMs`, or the average rate stays under the floor of
//   DownloadLimits over its window;
// - the file cannot be written (disk full) or renamed.
//
// Two transfers never write the same target at once: a target being written counts as busy
// process-wide until its transfer has finished, and a transfer started for a busy target fails at
// once. whenIdle() lets a caller wait for a busy target.
//
// Lives on the thread that made it; the body is read and written on a thread of its own.
// finished() is emitted exactly once and never from inside start().
class FileTransfer : public QObject {
    Q_OBJECT

  public:
    struct Options {
        qint64 minimumBytes = 0;    // a complete body shorter than this fails
        qint64 maximumBytes = -1;   // -1: the announced length, or the process's bound
        qint64 expectedBytes = -1;  // the size the file is said to have, for the disk check
        int idleTimeoutMs = 60'000;
    };

    struct Result {
        bool ok = false;
        int httpStatus = 0;        // 0 when no answer came
        qint64 bytes = 0;          // bytes written to the file
        QString error;             // why it failed (no secret: the address's query is left out)
        bool lackOfSpace = false;  // failed because the disk has no room for the file
    };

    FileTransfer(QUrl url, QString targetPath, Options options, QObject* parent = nullptr);
    // Aborts a transfer still under way (without emitting finished()).
    ~FileTransfer() override;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    void start();
    // Ends the transfer as failed ("aborted").
    void abort();

    const QString& targetPath() const { return m_target; }
    const Result& result() const { return m_result; }

    // Where the body of `targetPath` is written until it is whole: "<folder>.partial/<name>" for
    // the target "<folder>/<name>".
    static QString partPath(const QString& targetPath);
    // The folder of the partial files of the targets in `folder`.
    static QString partFolder(const QString& folder);
    // True while a transfer writes `targetPath`.
    static bool isBusy(const QString& targetPath);
    // Runs `action` on the thread of `context` once `targetPath` is not busy (queued, also when it
    // is idle already). Dropped when `context` is gone.
    static void whenIdle(const QString& targetPath, QObject* context, std::function<void()> action);

  signals:
    // As the body arrives, at most every 100 ms and once when it is complete; `total` is -1 when
    // the length is unknown.
    void progress(qint64 received, qint64 total);
    void finished(const talvo::FileTransfer::Result& result);

  private:
    void onOutcome(const HttpsGet::Outcome& outcome);
    void stopWorker();
    void fail(const QString& error, bool lackOfSpace = false);
    void complete();
    void finish();

    QUrl m_url;
    QString m_target;
    Options m_options;
    QFile m_part;  // names the partial file; written by the worker
    std::unique_ptr<QThread> m_thread;
    HttpsGet* m_get = nullptr;  // lives on m_thread; deleted once that has stopped
    Result m_result;
    bool m_started = false;
    bool m_done = false;
    bool m_claimed = false;
};

}  // namespace talvo
