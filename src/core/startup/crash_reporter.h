#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/runtime/clock.h"
#include "core/runtime/error_guard.h"

class QNetworkAccessManager;

namespace talvo {

class CrashReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Sends uncaught errors and fatal signals to a crash-report service that speaks the envelope
// protocol of Sentry. It is the error guard's handler: every captured error goes out at once as
// an "error" event. A fatal signal leaves a report file in the crash folder, written with
// async-signal-safe calls only; the next start sends it as a "fatal" event and deletes it once
// the service has accepted it.
//
// Without a DSN nothing is sent and no fatal report is written (one that nobody will ever read
// would only fill the disk); reports left by an earlier run stay until a DSN is set again.
class CrashReporter : public QObject {
    Q_OBJECT

  public:
    // "https://<publicKey>@<host>[:port][/<prefix>]/<projectId>"
    struct Dsn {
        QString publicKey;
        QString host;
        int port = -1;       // -1: the scheme's default
        QString pathPrefix;  // "" or "/prefix" in front of the project id
        QString projectId;   // digits

        QUrl envelopeUrl() const;  // https://<host>[:port][<prefix>]/api/<projectId>/envelope/
        QString text() const;      // the DSN as it goes into envelopes (no secret part)
    };
    // Throws CrashReportError that names the problem.
    static Dsn parseDsn(const QString& dsn);

    struct Options {
        QString dsn;                     // empty: sending off
        double tracesSampleRate = 1.0;   // kept as a setting; no performance traces are sent
        QString crashDir;                // empty: Paths::crashDir()
        int transferTimeoutMs = 30'000;  // a send that takes longer is given up
        int maxPendingReports = 20;      // older fatal reports beyond this are dropped at init
    };

    // The clock stamps events; the default is the system clock. The reporter makes its requests
    // on the thread that constructs it (the main thread).
    explicit CrashReporter(QObject* parent = nullptr);
    explicit CrashReporter(const Clock& clock, QObject* parent = nullptr);
    ~CrashReporter() override;
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Checks the options (a malformed DSN or a sample rate outside 0..1 throws CrashReportError
    // and changes nothing), installs the error guard's handler and, with a DSN, the fatal-signal
    // handler, starts sending the reports of earlier crashes, then runs `appRunner` (which starts
    // the user interface). Once per reporter; one reporter per process at a time.
    void init(const Options& options, const std::function<void()>& appRunner = {});

    bool isSending() const { return m_sending; }
    double tracesSampleRate() const { return m_options.tracesSampleRate; }
    QString crashDir() const;

    // Sends one error as an "error" event and returns its event id ("" when sending is off).
    // Safe from any thread while the reporter lives; the request runs on the reporter's thread.
    QString capture(const CapturedError& error);

    // Requests sent and not yet answered (reporter's thread).
    int sendsInFlight() const { return m_inFlight; }
    // Fatal reports on disk that wait for a successful send.
    QStringList pendingReports() const;

  signals:
    // One send ended. `httpStatus` is 0 when no answer came (refused certificate, time-out,
    // unreachable host).
    void reportFinished(const QString& eventId, int httpStatus);

  private:
    struct Link;

    void installSignalHandlers();
    void uninstallSignalHandlers();
    void sendPendingReports();
    void post(const QString& eventId, const QByteArray& envelope,
              std::function<void(int httpStatus)> done);

    const Clock& m_clock;
    Options m_options;
    Dsn m_dsn;
    bool m_initialised = false;
    bool m_sending = false;
    bool m_signalsInstalled = false;
    int m_inFlight = 0;
    QNetworkAccessManager* m_network;
    std::shared_ptr<Link> m_link;
    ErrorGuard::Handler m_previousHandler;
};

}  // namespace talvo
