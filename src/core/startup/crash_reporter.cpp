/*
 * Turns captured errors and leftover fatal reports into envelopes and posts them to the service.
 * init checks its options first, then hooks the error guard and, with a DSN, the fatal signals,
 * and last sends what earlier runs left on disk. Both paths build their event with the crash::
 * helpers and meet in post, which must run on the reporter's thread. A captured error lives only
 * in its request, while a fatal report keeps its file until a 2xx answer arrives. The mutex in
 * Link guards the owner pointer against a handler that runs while the reporter is being destroyed.
 */
#include "core/startup/crash_reporter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <mutex>
#include <optional>

#include "core/runtime/logging.h"
#include "core/runtime/tls.h"
#include "core/startup/crash_event.h"
#include "core/startup/fatal_signals.h"
#include "core/startup/paths.h"
#include "core/version.h"

namespace talvo {

// The handler hands errors to the reporter through this link, so that a handler copy still held
// by another thread never reaches a reporter that is gone.
struct CrashReporter::Link {
    // Held for the whole of a capture made through the handler, not just while `owner` is read.
    std::mutex mutex;
    CrashReporter* owner = nullptr;
};

// With prefix "/base" and project 42 the path becomes "/base/api/42/envelope/". A port of -1
// leaves the port out of the URL.
QUrl CrashReporter::Dsn::envelopeUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(pathPrefix + QStringLiteral("/api/") + projectId + QStringLiteral("/envelope/"));
    return url;
}

// Built from the parsed parts, and Dsn has no field for a password, so one given in the configured
// DSN is not carried into an envelope.
QString CrashReporter::Dsn::text() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setUserName(publicKey);
    url.setHost(host);
    url.setPort(port);
    url.setPath(pathPrefix + QLatin1Char('/') + projectId);
    return url.toString();
}

CrashReporter::Dsn CrashReporter::parseDsn(const QString& text) {
    // Throws on every call, so each check below can rely on the ones before it.
    auto fail = [](const QString& why) {
        // The DSN itself is not repeated: it may carry a secret key.
        throw CrashReportError(("crash report DSN is malformed: " + why).toStdString());
    };
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) {
        fail(QStringLiteral("not a URL"));
    }
    if (url.scheme() != QLatin1String("https")) {
        fail(QStringLiteral("it must start with https://"));
    }
    if (url.userName().isEmpty()) {
        fail(QStringLiteral("the public key before '@' is missing"));
    }
    if (url.host().isEmpty()) {
        fail(QStringLiteral("the host is missing"));
    }
    if (url.hasQuery() || url.hasFragment()) {
        fail(QStringLiteral("it must not have a query or fragment"));
    }
    // For "/base/42/" the trailing slash goes first, then the last slash splits the rest into
    // prefix "/base" and project "42". For "/42" the prefix is empty.
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // Without a slash the id stays empty and fails the digits check, so `slash` is never negative
    // where the prefix is cut below.
    const QString projectId = slash < 0 ? QString() : path.mid(slash + 1);
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(projectId).hasMatch()) {
        fail(QStringLiteral("the path must end with the numeric project id"));
    }
    Dsn dsn;
    dsn.publicKey = url.userName();
    dsn.host = url.host();
    dsn.port = url.port(-1);
    dsn.pathPrefix = path.left(slash);
    dsn.projectId = projectId;
    return dsn;
}

CrashReporter::CrashReporter(QObject* parent) : CrashReporter(systemClock(), parent) {}

// The clock is kept by reference, so it must outlive the reporter. The network manager belongs to
// the thread that runs this constructor, which is why capture hands its requests over to that
// thread.
CrashReporter::CrashReporter(const Clock& clock, QObject* parent)
    : QObject(parent),
      m_clock(clock),
      m_network(new QNetworkAccessManager(this)),
      m_link(std::make_shared<Link>()) {}

CrashReporter::~CrashReporter() {
    {
        // Waits for a capture that another thread is running through the handler. Handler calls
        // that come later find no owner and do nothing.
        std::lock_guard lock(m_link->mutex);
        m_link->owner = nullptr;
    }
    if (m_initialised) {
        ErrorGuard::setHandler(m_previousHandler);
    }
    uninstallSignalHandlers();
}

QString CrashReporter::crashDir() const {
    return m_options.crashDir.isEmpty() ? Paths::crashDir() : m_options.crashDir;
}

void CrashReporter::init(const Options& options, const std::function<void()>& appRunner) {
    if (m_initialised) {
        throw CrashReportError("the crash reporter is already initialised");
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(options.tracesSampleRate >= 0.0 && options.tracesSampleRate <= 1.0)) {
        throw CrashReportError("crash report traces sample rate must lie between 0 and 1");
    }
    const bool sending = !options.dsn.trimmed().isEmpty();
    const Dsn dsn = sending ? parseDsn(options.dsn) : Dsn{};
    // Asked only when sending, because without a DSN no signal handler is installed and another
    // holder does not matter.
    if (sending && crash::fatalSignalHandlerTaken()) {
        throw CrashReportError("another crash reporter is already installed");
    }

    // Everything that throws CrashReportError here lies above this point, so after a refused call
    // init can be tried again with other options.
    m_options = options;
    m_dsn = dsn;
    m_sending = sending;
    m_initialised = true;
    {
        std::lock_guard lock(m_link->mutex);
        m_link->owner = this;
    }
    // The handler holds the shared link rather than `this`. The owner is set before it is
    // installed, so the first error already finds the reporter.
    m_previousHandler = ErrorGuard::setHandler([link = m_link](const CapturedError& error) {
        std::lock_guard lock(link->mutex);
        if (link->owner != nullptr) {
            link->owner->capture(error);
        }
    });

    if (m_sending) {
        installSignalHandlers();
        sendPendingReports();
        qCInfo(lcCrash).noquote() << "crash reports go to" << m_dsn.envelopeUrl().toString();
    } else {
        qCInfo(lcCrash) << "no crash report DSN: crash reporting is off";
    }
    // Runs last, so that errors and fatal signals during the start of the application are already
    // covered.
    if (appRunner) {
        appRunner();
    }
}

QString CrashReporter::capture(const CapturedError& error) {
    if (!m_sending) {
        return QString();
    }
    const QString eventId = crash::newEventId();
    const QJsonObject mechanism{{QStringLiteral("type"), QStringLiteral("generic")},
                                {QStringLiteral("handled"), true}};
    const QJsonObject payload = crash::eventPayload(
        eventId, m_clock.now(), QStringLiteral("error"), crash::release(),
        crash::exceptionValue(error.type, error.message, crash::framesOfCapturedStack(error.stack),
                              mechanism),
        error.where);
    const QByteArray body = crash::envelope(m_dsn.text(), eventId, payload, m_clock.now());
    // The network manager may be used only on its own thread. From another thread the id and the
    // finished body are copied into a queued call, so nothing refers to `error` once this returns.
    if (QThread::currentThread() == thread()) {
        post(eventId, body, {});
    } else {
        QMetaObject::invokeMethod(
            this, [this, eventId, body] { post(eventId, body, {}); }, Qt::QueuedConnection);
    }
    return eventId;
}

// QDir::Time sorts newest first and Reversed turns that round, so the oldest report comes first.
// sendPendingReports relies on this when it drops from the front.
QStringList CrashReporter::pendingReports() const {
    const QDir dir(crashDir());
    QStringList out;
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*") + QLatin1String(crash::kReportSuffix)}, QDir::Files,
                          QDir::Time | QDir::Reversed);
    for (const QFileInfo& info : files) {
        out << info.absoluteFilePath();
    }
    return out;
}

void CrashReporter::post(const QString& eventId, const QByteArray& envelopeBody,
                         std::function<void(int httpStatus)> done) {
    QNetworkRequest request(m_dsn.envelopeUrl());
    request.setSslConfiguration(tls::sslConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-sentry-envelope"));
    request.setRawHeader("X-Sentry-Auth",
                         QStringLiteral("Sentry sentry_version=7, sentry_key=%1, "
                                        "sentry_client=talvo-player/%2")
                             .arg(m_dsn.publicKey, QString::fromUtf8(version::kVersion))
                             .toUtf8());
    request.setTransferTimeout(m_options.transferTimeoutMs);
    QNetworkReply* reply = m_network->post(request, envelopeBody);
    ++m_inFlight;
    connect(reply, &QNetworkReply::finished, this, [this, reply, eventId, done = std::move(done)] {
        reply->deleteLater();
        --m_inFlight;
        // Without an HTTP answer the attribute is missing and toInt gives 0, which the range check
        // below treats as a failure.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299) {
            qCWarning(lcCrash).noquote() << "crash report" << eventId << "not accepted:"
                                         << (status != 0 ? QStringLiteral("HTTP %1").arg(status)
                                                         : logging::redact(reply->errorString()));
        }
        // Runs before the signal, so whoever listens to reportFinished sees an accepted report's
        // file already removed and the request no longer counted.
        if (done) {
            done(status);
        }
        emit reportFinished(eventId, status);
    });
}

void CrashReporter::sendPendingReports() {
    QDir dir(crashDir());
    for (const QFileInfo& partial : dir.entryInfoList(
             {QStringLiteral("*") + QLatin1String(crash::kPartialSuffix)}, QDir::Files)) {
        QFile::remove(partial.absoluteFilePath());  // a crash while writing a crash report
    }
    QStringList pending = pendingReports();
    // With 23 files and a limit of 20 the three oldest are deleted. A negative limit counts as 0
    // and drops them all.
    while (pending.size() > std::max(0, m_options.maxPendingReports)) {
        qCWarning(lcCrash).noquote()
            << "too many unsent crash reports; dropping" << pending.first();
        QFile::remove(pending.takeFirst());
    }
    for (const QString& path : std::as_const(pending)) {
        QFile file(path);
        // A file that cannot be opened stays for the next start, whereas one that opens but does
        // not parse is deleted below, since its text would fail again every time.
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcCrash).noquote()
                << "cannot read crash report" << path << file.errorString();
            continue;
        }
        const QByteArray text = file.readAll();
        file.close();
        const std::optional<crash::FatalReport> report = crash::parseFatalReport(text);
        if (!report) {
            qCWarning(lcCrash).noquote() << "dropping unreadable crash report" << path;
            QFile::remove(path);
            continue;
        }
        // Derived from the file, so a resend after a lost answer is recognised as the same event.
        const QString eventId =
            QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
        const QString name = QString::fromUtf8(crash::signalName(report->signalNumber));
        const QJsonObject mechanism{
            {QStringLiteral("type"), QStringLiteral("signalhandler")},
            {QStringLiteral("handled"), false},
            {QStringLiteral("meta"),
             QJsonObject{{QStringLiteral("signal"),
                          QJsonObject{{QStringLiteral("number"), report->signalNumber},
                                      {QStringLiteral("name"), name}}}}},
        };
        // A report without a valid time takes the file's modification time, and one without a
        // release takes that of the running program, which may be newer than the one that crashed.
        const QJsonObject payload = crash::eventPayload(
            eventId, report->time.isValid() ? report->time : QFileInfo(path).lastModified(),
            QStringLiteral("fatal"),
            report->releaseName.isEmpty() ? crash::release() : report->releaseName,
            crash::exceptionValue(
                name, QStringLiteral("fatal signal %1 (%2)").arg(name).arg(report->signalNumber),
                crash::framesOfFatalReport(*report), mechanism),
            QStringLiteral("fatal signal"));
        // The requests are only started here and their answers come later through the event loop.
        // On any status outside 2xx the file stays, and the next start sends it again under the
        // same event id.
        post(eventId, crash::envelope(m_dsn.text(), eventId, payload, m_clock.now()),
             [path](int status) {
                 if (status >= 200 && status <= 299) {
                     QFile::remove(path);
                 }
             });
    }
}

// `this` serves only as a token for the owner. A failed installation is logged by the callee and
// leaves the flag false, while captured errors are still sent.
void CrashReporter::installSignalHandlers() {
    m_signalsInstalled =
        crash::installFatalSignalHandler(this, crashDir(), crash::fatalReportHeader());
}

void CrashReporter::uninstallSignalHandlers() {
    // Without this check a reporter that never got the signal handlers would overwrite the signal
    // actions and free the claim of the one that holds them.
    if (!m_signalsInstalled) {
        return;
    }
    crash::uninstallFatalSignalHandler();
    m_signalsInstalled = false;
}

}  // namespace talvo
