#include "core/startup/crash_reporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QUuid>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/runtime/logging.h"
#include "core/runtime/tls.h"
#include "core/startup/paths.h"
#include "core/version.h"

namespace talvo {

// The handler hands errors to the reporter through this link, so that a handler copy still held
// by another thread never reaches a reporter that is gone.
struct CrashReporter::Link {
    std::mutex mutex;
    CrashReporter* owner = nullptr;
};

namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxSignalFrames = 128;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kHeaderCapacity = 512;
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr const char* kReportSuffix = ".crash";
constexpr const char* kPartialSuffix = ".tmp";

// ---- fatal signals: everything the handler touches is fixed before it can run ----

struct FatalState {
    std::array<char, kPathCapacity> prefix{};  // "<crashDir>/fatal-"
    std::size_t prefixLength = 0;
    std::array<char, kHeaderCapacity> header{};  // the first lines of every report
    std::size_t headerLength = 0;
    std::array<struct sigaction, kFatalSignals.size()> previous{};
};

FatalState g_fatal;
volatile std::sig_atomic_t g_handlingSignal = 0;
std::atomic<const CrashReporter*> g_signalOwner{nullptr};
alignas(16) std::array<char, kAltStackSize> g_altStack{};

// A fixed buffer for composing text without allocating.
struct SignalText {
    std::array<char, kPathCapacity + 128> data{};
    std::size_t length = 0;

    void append(const char* text, std::size_t count) {
        for (std::size_t i = 0; i < count && length + 1 < data.size(); ++i) {
            data[length++] = text[i];
        }
        data[length] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void appendNumber(unsigned long long value, unsigned base) {
        std::array<char, 32> digits{};
        std::size_t count = 0;
        do {
            const auto digit = static_cast<unsigned>(value % base);
            digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
            value /= base;
        } while (value != 0 && count < digits.size());
        while (count > 0) {
            append(&digits[--count], 1);
        }
    }
};

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const SignalText& text) {
    writeAll(fd, text.data.data(), text.length);
}

// Written to "<name>.tmp" and renamed, so the next start never reads half a report.
void writeFatalReport(int signalNumber, void* const* frames, int frameCount,
                      const void* interrupted) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    SignalText base;
    base.append(g_fatal.prefix.data(), g_fatal.prefixLength);
    base.appendNumber(static_cast<unsigned long long>(now.tv_sec), 10);
    base.append("-");
    base.appendNumber(static_cast<unsigned long long>(::getpid()), 10);
    SignalText partial = base;
    partial.append(kPartialSuffix);
    SignalText finished = base;
    finished.append(kReportSuffix);

    const int fd = ::open(partial.data.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    writeAll(fd, g_fatal.header.data(), g_fatal.headerLength);
    SignalText line;
    line.append("signal ");
    line.appendNumber(static_cast<unsigned long long>(signalNumber), 10);
    line.append("\ntime ");
    line.appendNumber(static_cast<unsigned long long>(now.tv_sec), 10);
    line.append("\npid ");
    line.appendNumber(static_cast<unsigned long long>(::getpid()), 10);
    line.append("\nframes\n");
    writeText(fd, line);
    for (int i = 0; i < frameCount; ++i) {
        SignalText address;
        address.append("0x");
        address.appendNumber(reinterpret_cast<std::uintptr_t>(frames[i]), 16);
        address.append("\n");
        writeText(fd, address);
    }
    writeAll(fd, "symbols\n", 8);
    // A return address can lie just past its caller (a call to a function that never returns
    // is often the caller's last instruction), so callers are named from the byte before it.
    // Only the interrupted instruction itself is named as it stands.
    std::array<void*, kMaxSignalFrames> lookup{};
    const int lookupCount = frameCount < kMaxSignalFrames ? frameCount : kMaxSignalFrames;
    for (int i = 0; i < lookupCount; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        lookup[static_cast<std::size_t>(i)] = frames[i] == interrupted || address == 0
                                                  ? frames[i]
                                                  : reinterpret_cast<void*>(address - 1);
    }
    // Writes straight to the descriptor without allocating.
    ::backtrace_symbols_fd(lookup.data(), lookupCount, fd);
    writeAll(fd, "end\n", 4);
    ::fsync(fd);
    ::close(fd);
    ::rename(partial.data.data(), finished.data.data());
}

void* interruptedInstruction(void* context) {
    if (context == nullptr) {
        return nullptr;
    }
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(state->uc_mcontext.pc);
#else
    (void)state;
    return nullptr;
#endif
}

void onFatalSignal(int signalNumber, siginfo_t* /*info*/, void* context) {
    const int savedErrno = errno;
    std::array<void*, kMaxSignalFrames> frames{};
    const int count = ::backtrace(frames.data(), kMaxSignalFrames);
    if (g_handlingSignal == 0) {
        g_handlingSignal = 1;
        // Frame 0 is this handler.
        writeFatalReport(signalNumber, frames.data() + 1, count > 1 ? count - 1 : 0,
                         interruptedInstruction(context));
    }
    // Default action again; the signal stays blocked until this returns, then ends the process
    // as it would have without the reporter (core dump, exit status).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    ::raise(signalNumber);
    errno = savedErrno;
}

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// ---- events ----

QString release() {
    return QStringLiteral("talvo-player@%1+%2")
        .arg(QString::fromUtf8(version::kVersion), QString::fromUtf8(version::kBuildNumber));
}

QString newEventId() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString isoUtc(const QDateTime& instant) {
    return instant.toUTC().toString(Qt::ISODateWithMs);
}

QString demangle(const QString& name) {
    const QByteArray raw = name.toUtf8();
    int status = 0;
    char* out = abi::__cxa_demangle(raw.constData(), nullptr, nullptr, &status);
    const QString result = status == 0 && out != nullptr ? QString::fromUtf8(out) : name;
    std::free(out);  // NOLINT(cppcoreguidelines-no-malloc)
    return result;
}

QJsonObject frame(const QString& function, const QString& address, const QString& package) {
    QJsonObject out;
    if (!function.isEmpty()) {
        out.insert(QStringLiteral("function"), logging::redact(function));
    }
    out.insert(QStringLiteral("instruction_addr"), address);
    if (!package.isEmpty()) {
        out.insert(QStringLiteral("package"), logging::redact(package));
    }
    return out;
}

// The captured stack is innermost first and starts inside the throw hook; the service wants
// the outermost frame first.
QJsonArray framesOfCapturedStack(const QStringList& stack) {
    static const QRegularExpression named(QStringLiteral("^(.*) \\((0x[0-9a-fA-F]+)\\)$"));
    qsizetype first = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(stack.size(), 4); ++i) {
        if (stack[i].startsWith(QLatin1String("__cxa_throw "))) {
            first = i + 1;
        }
    }
    QJsonArray frames;
    for (qsizetype i = stack.size() - 1; i >= first; --i) {
        const QRegularExpressionMatch match = named.match(stack[i]);
        if (match.hasMatch()) {
            frames.append(frame(match.captured(1), match.captured(2), QString()));
        } else {
            frames.append(frame(QString(), stack[i].trimmed(), QString()));
        }
    }
    return frames;
}

QJsonObject exceptionValue(const QString& type, const QString& value, const QJsonArray& frames,
                           const QJsonObject& mechanism) {
    QJsonObject exception{
        {QStringLiteral("type"), logging::redact(type)},
        {QStringLiteral("value"), logging::redact(value)},
        {QStringLiteral("mechanism"), mechanism},
    };
    if (!frames.isEmpty()) {
        exception.insert(QStringLiteral("stacktrace"),
                         QJsonObject{{QStringLiteral("frames"), frames}});
    }
    return exception;
}

QJsonObject eventPayload(const QString& eventId, const QDateTime& timestamp, const QString& level,
                         const QString& releaseName, const QJsonObject& exception,
                         const QString& where) {
    return QJsonObject{
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("timestamp"), isoUtc(timestamp)},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), level},
        {QStringLiteral("release"), logging::redact(releaseName)},
        {QStringLiteral("exception"),
         QJsonObject{{QStringLiteral("values"), QJsonArray{exception}}}},
        {QStringLiteral("tags"), QJsonObject{{QStringLiteral("where"), logging::redact(where)}}},
        {QStringLiteral("sdk"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("talvo-player")},
                     {QStringLiteral("version"), QString::fromUtf8(version::kVersion)}}},
        {QStringLiteral("contexts"),
         QJsonObject{{QStringLiteral("os"),
                      QJsonObject{{QStringLiteral("name"), QSysInfo::productType()},
                                  {QStringLiteral("version"), QSysInfo::productVersion()},
                                  {QStringLiteral("kernel_version"), QSysInfo::kernelVersion()}}}}},
    };
}

QByteArray envelope(const CrashReporter::Dsn& dsn, const QString& eventId,
                    const QJsonObject& payload, const QDateTime& sentAt) {
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const QJsonObject header{
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("dsn"), dsn.text()},
        {QStringLiteral("sent_at"), isoUtc(sentAt)},
    };
    const QJsonObject item{
        {QStringLiteral("type"), QStringLiteral("event")},
        {QStringLiteral("length"), body.size()},
    };
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n' +
           QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + body + '\n';
}

// A fatal report as the signal handler wrote it.
struct FatalReport {
    int signalNumber = 0;
    QDateTime time;
    QString releaseName;
    QStringList addresses;  // innermost first
    QStringList symbols;    // backtrace_symbols lines, same order
};

std::optional<FatalReport> parseFatalReport(const QByteArray& text) {
    FatalReport report;
    bool sawSignal = false;
    enum class Section { Header, Frames, Symbols, End } section = Section::Header;
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines.first() != "talvo-crash 1") {
        return std::nullopt;
    }
    for (const QByteArray& raw : lines.mid(1)) {
        const QString line = QString::fromUtf8(raw);
        if (line == QLatin1String("frames")) {
            section = Section::Frames;
        } else if (line == QLatin1String("symbols")) {
            section = Section::Symbols;
        } else if (line == QLatin1String("end")) {
            section = Section::End;
        } else if (line.isEmpty() || section == Section::End) {
            continue;
        } else if (section == Section::Frames) {
            report.addresses << line;
        } else if (section == Section::Symbols) {
            report.symbols << line;
        } else {
            const QString key = line.section(QLatin1Char(' '), 0, 0);
            const QString value = line.section(QLatin1Char(' '), 1);
            if (key == QLatin1String("signal")) {
                report.signalNumber = value.toInt(&sawSignal);
            } else if (key == QLatin1String("time")) {
                report.time = QDateTime::fromSecsSinceEpoch(value.toLongLong(), Qt::UTC);
            } else if (key == QLatin1String("release")) {
                report.releaseName = value;
            }
        }
    }
    if (!sawSignal || report.signalNumber <= 0) {
        return std::nullopt;
    }
    return report;
}

// "module(symbol+0x1a)[0xaddress]", "module(+0x1a)[0xaddress]" or "module()[0xaddress]".
QJsonArray framesOfFatalReport(const FatalReport& report) {
    static const QRegularExpression symbolLine(
        QStringLiteral("^(.*)\\(([^()+]*)(\\+0x[0-9a-fA-F]+)?\\) ?\\[(0x[0-9a-fA-F]+)\\]$"));
    QJsonArray frames;
    for (qsizetype i = report.addresses.size() - 1; i >= 0; --i) {
        QString function;
        QString package;
        if (i < report.symbols.size()) {
            const QRegularExpressionMatch match = symbolLine.match(report.symbols[i]);
            if (match.hasMatch()) {
                package = match.captured(1);
                if (!match.captured(2).isEmpty()) {
                    function = demangle(match.captured(2));
                }
            }
        }
        frames.append(frame(function, report.addresses[i], package));
    }
    return frames;
}

void copyInto(std::array<char, kPathCapacity>& target, std::size_t& length,
              const QByteArray& text) {
    length = static_cast<std::size_t>(text.size());
    std::memcpy(target.data(), text.constData(), length);
    target[length] = '\0';
}

}  // namespace

// ---- DSN ----

QUrl CrashReporter::Dsn::envelopeUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(pathPrefix + QStringLiteral("/api/") + projectId + QStringLiteral("/envelope/"));
    return url;
}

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
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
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

// ---- reporter ----

CrashReporter::CrashReporter(QObject* parent) : CrashReporter(systemClock(), parent) {}

CrashReporter::CrashReporter(const Clock& clock, QObject* parent)
    : QObject(parent),
      m_clock(clock),
      m_network(new QNetworkAccessManager(this)),
      m_link(std::make_shared<Link>()) {}

CrashReporter::~CrashReporter() {
    {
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
    if (!(options.tracesSampleRate >= 0.0 && options.tracesSampleRate <= 1.0)) {
        throw CrashReportError("crash report traces sample rate must lie between 0 and 1");
    }
    const bool sending = !options.dsn.trimmed().isEmpty();
    const Dsn dsn = sending ? parseDsn(options.dsn) : Dsn{};
    if (sending && g_signalOwner.load() != nullptr) {
        throw CrashReportError("another crash reporter is already installed");
    }

    m_options = options;
    m_dsn = dsn;
    m_sending = sending;
    m_initialised = true;
    {
        std::lock_guard lock(m_link->mutex);
        m_link->owner = this;
    }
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
    if (appRunner) {
        appRunner();
    }
}

QString CrashReporter::capture(const CapturedError& error) {
    if (!m_sending) {
        return QString();
    }
    const QString eventId = newEventId();
    const QJsonObject mechanism{{QStringLiteral("type"), QStringLiteral("generic")},
                                {QStringLiteral("handled"), true}};
    const QJsonObject payload = eventPayload(
        eventId, m_clock.now(), QStringLiteral("error"), release(),
        exceptionValue(error.type, error.message, framesOfCapturedStack(error.stack), mechanism),
        error.where);
    const QByteArray body = envelope(m_dsn, eventId, payload, m_clock.now());
    if (QThread::currentThread() == thread()) {
        post(eventId, body, {});
    } else {
        QMetaObject::invokeMethod(
            this, [this, eventId, body] { post(eventId, body, {}); }, Qt::QueuedConnection);
    }
    return eventId;
}

QStringList CrashReporter::pendingReports() const {
    const QDir dir(crashDir());
    QStringList out;
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*") + QLatin1String(kReportSuffix)}, QDir::Files,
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
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299) {
            qCWarning(lcCrash).noquote() << "crash report" << eventId << "not accepted:"
                                         << (status != 0 ? QStringLiteral("HTTP %1").arg(status)
                                                         : logging::redact(reply->errorString()));
        }
        if (done) {
            done(status);
        }
        emit reportFinished(eventId, status);
    });
}

void CrashReporter::sendPendingReports() {
    QDir dir(crashDir());
    for (const QFileInfo& partial :
         dir.entryInfoList({QStringLiteral("*") + QLatin1String(kPartialSuffix)}, QDir::Files)) {
        QFile::remove(partial.absoluteFilePath());  // a crash while writing a crash report
    }
    QStringList pending = pendingReports();
    while (pending.size() > std::max(0, m_options.maxPendingReports)) {
        qCWarning(lcCrash).noquote()
            << "too many unsent crash reports; dropping" << pending.first();
        QFile::remove(pending.takeFirst());
    }
    for (const QString& path : std::as_const(pending)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcCrash).noquote()
                << "cannot read crash report" << path << file.errorString();
            continue;
        }
        const QByteArray text = file.readAll();
        file.close();
        const std::optional<FatalReport> report = parseFatalReport(text);
        if (!report) {
            qCWarning(lcCrash).noquote() << "dropping unreadable crash report" << path;
            QFile::remove(path);
            continue;
        }
        // Derived from the file, so a resend after a lost answer is recognised as the same event.
        const QString eventId =
            QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
        const QString name = QString::fromUtf8(signalName(report->signalNumber));
        const QJsonObject mechanism{
            {QStringLiteral("type"), QStringLiteral("signalhandler")},
            {QStringLiteral("handled"), false},
            {QStringLiteral("meta"),
             QJsonObject{{QStringLiteral("signal"),
                          QJsonObject{{QStringLiteral("number"), report->signalNumber},
                                      {QStringLiteral("name"), name}}}}},
        };
        const QJsonObject payload = eventPayload(
            eventId, report->time.isValid() ? report->time : QFileInfo(path).lastModified(),
            QStringLiteral("fatal"),
            report->releaseName.isEmpty() ? release() : report->releaseName,
            exceptionValue(
                name, QStringLiteral("fatal signal %1 (%2)").arg(name).arg(report->signalNumber),
                framesOfFatalReport(*report), mechanism),
            QStringLiteral("fatal signal"));
        post(eventId, envelope(m_dsn, eventId, payload, m_clock.now()), [path](int status) {
            if (status >= 200 && status <= 299) {
                QFile::remove(path);
            }
        });
    }
}

void CrashReporter::installSignalHandlers() {
    const QString dir = crashDir();
    if (!QDir().mkpath(dir)) {
        qCWarning(lcCrash).noquote()
            << "cannot create the crash folder" << dir << "; fatal signals will not be reported";
        return;
    }
    const QByteArray prefix =
        QFile::encodeName(QDir(dir).absoluteFilePath(QStringLiteral("fatal-")));
    const QByteArray header =
        "talvo-crash 1\nrelease " + logging::redact(release()).toUtf8() + '\n';
    if (static_cast<std::size_t>(prefix.size()) + 64 >= kPathCapacity ||
        static_cast<std::size_t>(header.size()) >= kHeaderCapacity) {
        qCWarning(lcCrash) << "crash folder path too long; fatal signals will not be reported";
        return;
    }
    const CrashReporter* expected = nullptr;
    if (!g_signalOwner.compare_exchange_strong(expected, this)) {
        qCWarning(lcCrash) << "another crash reporter handles fatal signals already";
        return;
    }
    copyInto(g_fatal.prefix, g_fatal.prefixLength, prefix);
    std::memcpy(g_fatal.header.data(), header.constData(), static_cast<std::size_t>(header.size()));
    g_fatal.headerLength = static_cast<std::size_t>(header.size());
    g_handlingSignal = 0;

    // Loads the unwinder now: its first use allocates, which a signal handler must not do.
    std::array<void*, 4> warmUp{};
    ::backtrace(warmUp.data(), static_cast<int>(warmUp.size()));

    // A stack overflow leaves no stack to run the handler on; give this thread a spare one
    // unless someone (a sanitizer) already did.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t spare{};
        spare.ss_sp = g_altStack.data();
        spare.ss_size = g_altStack.size();
        ::sigaltstack(&spare, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kFatalSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        ::sigaction(kFatalSignals[i], &action, &g_fatal.previous[i]);
    }
    m_signalsInstalled = true;
}

void CrashReporter::uninstallSignalHandlers() {
    if (!m_signalsInstalled) {
        return;
    }
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        ::sigaction(kFatalSignals[i], &g_fatal.previous[i], nullptr);
    }
    m_signalsInstalled = false;
    g_signalOwner.store(nullptr);
}

}  // namespace talvo
