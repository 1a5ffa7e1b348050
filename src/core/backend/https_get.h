#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

#include "core/backend/http_response_parser.h"

class QSslSocket;
class QTimer;

namespace talvo {

// One HTTP/1.1 GET over TLS whose body is streamed into a file, for large downloads. It reads the
// socket directly on the thread it lives on (give it a thread of its own), so the body never passes
// through another thread's event loop and the UI thread neither decrypts nor writes it. The socket
// hands over a few KiB at a time; the body is gathered into one reused buffer and written in
// blocks of 1 MiB, and progress is told at most every `progressIntervalMs`, so the cost per byte
// stays low on a fast link.
//
// Follows up to five redirections, to https addresses only. The answer is read by
// HttpResponseParser: bodies delimited by "Content-Length", by chunked transfer coding, or by the
// end of the connection (then only a TLS close by the peer ends it whole: a connection that
// simply ends may have been cut); other transfer codings are refused. Asks for the body unencoded
// and refuses one that comes compressed anyway (its bytes are not the file).
//
// Fails (and says why) when the peer's certificate does not verify, the status is not 200, the
// answer is malformed, the body is shorter or longer than announced (bytes past the announced
// length are looked for until the peer closes, or for `closeGraceMs`), longer than a bound, no byte
// arrives for `idleTimeoutMs`, fewer than `minRateBytesPerSecond` arrive on average over
// `rateWindowMs`, `roomFor` finds no room on the disk, or the file cannot be written. On success
// the file has been flushed to disk. In every case the file is closed before `done` runs; removing
// or renaming it is the caller's.
class HttpsGet : public QObject {
  public:
    struct Options {
        QSslConfiguration tls;
        int idleTimeoutMs = 60'000;
        qint64 maximumBytes = -1;      // any body; -1: no bound
        qint64 unannouncedBytes = -1;  // a body without announced length; -1: no bound
        int progressIntervalMs = 100;  // progress is told at most this often (and at the end)
        // After the announced length, how long to wait for the close (more bytes fail the body).
        int closeGraceMs = 2000;
        qint64 minRateBytesPerSecond = 0;  // 0: no floor
        int rateWindowMs = 120'000;
        // "" when `bytes` more may be written to the disk, else why not. Asked with the announced
        // length before the body is written, and before each write of a body of unknown length.
        // Empty: never asked. Called on the object's thread.
        std::function<QString(qint64 bytes)> roomFor;
    };
    struct Outcome {
        bool ok = false;
        int status = 0;  // 0 when no answer came
        qint64 bytes = 0;
        QString error;             // names the address without its query (signed addresses hold
                                   // secrets)
        bool lackOfSpace = false;  // failed because the disk has no room for the body
    };
    struct Events {
        // When the body begins (0), as it arrives, and once more when it is complete (before it is
        // flushed to disk); `total` is -1 when the answer announced no length.
        std::function<void(qint64 received, qint64 total)> progress;
        // Exactly once, after the file is closed.
        std::function<void(const Outcome& outcome)> done;
    };

    HttpsGet(QUrl url, QString filePath, Options options, Events events);
    ~HttpsGet() override;
    HttpsGet(const HttpsGet&) = delete;
    HttpsGet& operator=(const HttpsGet&) = delete;

    // Both on the object's own thread.
    void start();
    void abort();

  private:
    void connectTo(const QUrl& url);
    void dropSocket();
    void sendRequest();
    void onReadyRead();
    void onDisconnected();
    bool headReady();
    bool readBodyDirect();
    void awaitClose();
    bool judge(HttpResponseParser::Status status);
    bool writeBody(const char* data, qint64 size);
    bool flushOut();
    void checkRate();
    void reportProgress(bool last);
    void complete();
    void fail(const QString& error);
    void finish();

    QUrl m_url;
    QFile m_file;
    Options m_options;
    Events m_events;
    QSslSocket* m_socket = nullptr;
    QTimer* m_idle = nullptr;
    QTimer* m_rate = nullptr;
    std::unique_ptr<HttpResponseParser> m_parser;
    QByteArray m_buffer;  // what one read of the socket gives, before the body
    QByteArray m_out;     // body bytes not yet written to the file (fixed size, reused)
    qint64 m_outUsed = 0;
    bool m_headDone = false;       // the head of the final answer has been read
    bool m_tlsClosed = false;      // the peer closed TLS (not just the connection)
    bool m_awaitingClose = false;  // the announced length has come; more bytes would fail
    int m_redirects = 0;
    qint64 m_socketBytes = 0;          // everything read, for the rate floor
    std::deque<qint64> m_rateSamples;  // m_socketBytes at each rate check, oldest first
    qint64 m_reported = -1;
    QElapsedTimer m_sinceReport;
    Outcome m_outcome;
    bool m_done = false;
};

}  // namespace talvo
