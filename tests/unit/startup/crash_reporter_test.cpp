#include "core/startup/crash_reporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"
#include "core/version.h"
#include "support/fake_clock.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

// External linkage, so that the symbol tables name them in the reported frames.
[[gnu::noinline]] void talvoCrashTestThrower(const std::string& message);
void talvoCrashTestThrower(const std::string& message) {
    throw std::invalid_argument(message);
}

// Optimised builds move the branches that never return into a local ".cold" part that the
// dynamic symbol table cannot name; keep the function whole so its frame is named.
#if defined(__GNUC__) && !defined(__clang__)
#define TALVO_KEEP_WHOLE [[gnu::noinline, gnu::optimize("no-reorder-blocks-and-partition")]]
#else
#define TALVO_KEEP_WHOLE [[gnu::noinline]]
#endif
TALVO_KEEP_WHOLE void talvoCrashTestFault(const std::string& how);
void talvoCrashTestFault(const std::string& how) {
    if (how == "segv") {
        // A write to a page that allows no access: a real fault, and one sanitizers let through.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (how == "abort") {
        std::abort();
    } else if (how == "ill") {
        __builtin_trap();
    } else if (how == "fpe") {
        ::raise(SIGFPE);
    } else if (how == "bus") {
        ::raise(SIGBUS);
    }
    // Keeps the calls above from becoming tail calls, so this frame stays on the stack.
    asm volatile("" ::: "memory");
}

namespace {

using talvo::CapturedError;
using talvo::CrashReporter;
using talvo::test::HttpsFakeServer;
using talvo::test::RecordedRequest;
using talvo::test::TestCa;

constexpr const char* kChildDirVariable = "TALVO_CRASH_TEST_CHILD_DIR";
constexpr const char* kChildFaultVariable = "TALVO_CRASH_TEST_CHILD_FAULT";
constexpr const char* kEnvelopePath = "/api/42/envelope/";

struct Envelope {
    QJsonObject header;
    QJsonObject item;
    QByteArray payload;
    QJsonObject event;
};

// The three lines of an envelope; fails the test when the body is not one.
Envelope parseEnvelope(const std::string& body) {
    Envelope envelope;
    const QList<QByteArray> lines = QByteArray::fromStdString(body).split('\n');
    EXPECT_EQ(lines.size(), 4) << body;  // three lines, each ended by a newline
    EXPECT_TRUE(lines.size() < 4 || lines[3].isEmpty()) << body;
    if (lines.size() < 3) {
        return envelope;
    }
    envelope.header = QJsonDocument::fromJson(lines[0]).object();
    envelope.item = QJsonDocument::fromJson(lines[1]).object();
    envelope.payload = lines[2];
    envelope.event = QJsonDocument::fromJson(lines[2]).object();
    return envelope;
}

QJsonObject firstException(const QJsonObject& event) {
    return event[QStringLiteral("exception")][QStringLiteral("values")][0].toObject();
}

QStringList frameFunctions(const QJsonObject& exception) {
    QStringList out;
    for (const QJsonValue& frame :
         exception[QStringLiteral("stacktrace")][QStringLiteral("frames")].toArray()) {
        out << frame[QStringLiteral("function")].toString();
    }
    return out;
}

qsizetype indexContaining(const QStringList& list, const QString& part) {
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].contains(part)) {
            return i;
        }
    }
    return -1;
}

QString expectedRelease() {
    return QStringLiteral("talvo-player@%1+%2")
        .arg(QString::fromUtf8(talvo::version::kVersion),
             QString::fromUtf8(talvo::version::kBuildNumber));
}

// Records the sends a reporter finishes.
struct Sends {
    QStringList eventIds;
    QList<int> statuses;

    explicit Sends(CrashReporter& reporter) {
        QObject::connect(&reporter, &CrashReporter::reportFinished, &reporter,
                         [this](const QString& eventId, int status) {
                             eventIds << eventId;
                             statuses << status;
                         });
    }
    // Waits until `count` sends have been answered and returns their statuses.
    QList<int> wait(qsizetype count) {
        EXPECT_TRUE(talvo::test::waitFor([&] { return statuses.size() >= count; }, 30'000));
        return statuses;
    }
};

class CrashReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        talvo::test::qtApp();
        ASSERT_TRUE(m_crashDir.isValid());
        talvo::tls::setExtraCaFile(TestCa::shared().caFile());
        answerWith(200);
        m_server.start();
    }
    void TearDown() override {
        m_server.stop();
        talvo::tls::setExtraCaFile(QString());
    }

    void answerWith(int status) {
        m_server.respond("POST", kEnvelopePath, status, R"({"id":"accepted"})");
    }
    QString dsn() const {
        return QStringLiteral("https://pubkey123@localhost:%1/42").arg(m_server.port());
    }
    CrashReporter::Options options() const {
        CrashReporter::Options o;
        o.dsn = dsn();
        o.crashDir = m_crashDir.path();
        return o;
    }
    talvo::test::FakeClock m_clock{QDateTime::fromMSecsSinceEpoch(1'700'000'000'000)};
    QTemporaryDir m_crashDir;
    HttpsFakeServer m_server;
};

// ---- caught errors ----

TEST_F(CrashReporterTest, AnErrorInTheGuardArrivesAsOneEnvelope) {
    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    bool started = false;
    reporter.init(options(), [&] { started = true; });
    EXPECT_TRUE(started) << "the app runner is run once the reporter is ready";
    ASSERT_TRUE(reporter.isSending());

    talvo::ErrorGuard::run("timer", [] { talvoCrashTestThrower("schedule 17 has no partitions"); });

    EXPECT_EQ(finished.wait(1), QList<int>{200});
    const std::vector<RecordedRequest> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, kEnvelopePath);
    EXPECT_EQ(request.header("X-Sentry-Auth"),
              std::string("Sentry sentry_version=7, sentry_key=pubkey123, "
                          "sentry_client=talvo-player/") +
                  talvo::version::kVersion);
    EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");

    const Envelope envelope = parseEnvelope(request.body);
    const QString eventId = envelope.event[QStringLiteral("event_id")].toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(eventId).hasMatch())
        << eventId.toStdString();
    EXPECT_EQ(finished.eventIds.value(0), eventId);
    EXPECT_EQ(envelope.header[QStringLiteral("event_id")].toString(), eventId);
    EXPECT_EQ(envelope.header[QStringLiteral("dsn")].toString(), dsn());
    EXPECT_EQ(envelope.header[QStringLiteral("sent_at")].toString(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(envelope.item[QStringLiteral("type")].toString(), "event");
    EXPECT_EQ(envelope.item[QStringLiteral("length")].toInt(), envelope.payload.size());

    const QJsonObject& event = envelope.event;
    EXPECT_EQ(event[QStringLiteral("timestamp")].toString(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(event[QStringLiteral("platform")].toString(), "native");
    EXPECT_EQ(event[QStringLiteral("level")].toString(), "error");
    EXPECT_EQ(event[QStringLiteral("release")].toString(), expectedRelease());
    EXPECT_EQ(event[QStringLiteral("tags")][QStringLiteral("where")].toString(), "timer");
    const QJsonObject exception = firstException(event);
    EXPECT_EQ(exception[QStringLiteral("type")].toString(), "std::invalid_argument");
    EXPECT_EQ(exception[QStringLiteral("value")].toString(), "schedule 17 has no partitions");

    // Outermost first: the test runner calls the thrower, which is the last frame (the frames of
    // the throw hook are not part of the report).
    const QStringList functions = frameFunctions(exception);
    ASSERT_FALSE(functions.isEmpty());
    EXPECT_TRUE(functions.last().contains(QStringLiteral("talvoCrashTestThrower")))
        << functions.join('\n').toStdString();
    const qsizetype runner = indexContaining(functions, QStringLiteral("testing::Test::Run"));
    EXPECT_GE(runner, 0) << functions.join('\n').toStdString();
    EXPECT_LT(runner, functions.size() - 1);
    for (const QJsonValue& frame :
         exception[QStringLiteral("stacktrace")][QStringLiteral("frames")].toArray()) {
        EXPECT_TRUE(frame[QStringLiteral("instruction_addr")].toString().startsWith("0x"));
    }
}

TEST_F(CrashReporterTest, AnErrorOnAnotherThreadIsSentFromTheReportersThread) {
    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    reporter.init(options());

    std::thread worker([] {
        talvo::ErrorGuard::run("worker reply", [] { talvoCrashTestThrower("late reply"); });
    });
    worker.join();

    EXPECT_EQ(finished.wait(1), QList<int>{200});
    ASSERT_EQ(m_server.requestCount(), 1U);
    const Envelope envelope = parseEnvelope(m_server.requests().front().body);
    EXPECT_EQ(firstException(envelope.event)[QStringLiteral("value")].toString(), "late reply");
    EXPECT_EQ(envelope.event[QStringLiteral("tags")][QStringLiteral("where")].toString(),
              "worker reply");
}

TEST_F(CrashReporterTest, ARegisteredSecretNeverLeavesTheDevice) {
    const QString secret = QStringLiteral("Qx7-crash-test-password");
    talvo::logging::registerSecret(secret);
    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    reporter.init(options());

    talvo::ErrorGuard::run("login", [&] {
        talvoCrashTestThrower("search cluster refused user player with password " +
                              secret.toStdString());
    });

    finished.wait(1);
    ASSERT_EQ(m_server.requestCount(), 1U);
    const std::string body = m_server.requests().front().body;
    EXPECT_EQ(body.find(secret.toStdString()), std::string::npos);
    EXPECT_EQ(firstException(parseEnvelope(body).event)[QStringLiteral("value")].toString(),
              "search cluster refused user player with password ***");
}

TEST_F(CrashReporterTest, AnEmptyDsnSendsNothingAndLeavesFatalSignalsAlone) {
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    CrashReporter reporter(m_clock);
    CrashReporter::Options o = options();
    o.dsn = QString();
    reporter.init(o);
    EXPECT_FALSE(reporter.isSending());

    talvo::ErrorGuard::run("timer", [] { talvoCrashTestThrower("nobody hears this"); });
    EXPECT_EQ(reporter.capture(
                  CapturedError{QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("w"), {}}),
              QString());
    EXPECT_EQ(reporter.sendsInFlight(), 0);
    talvo::test::waitFor([] { return false; }, 300);  // let anything that was queued run
    EXPECT_EQ(m_server.requestCount(), 0U);

    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
}

TEST_F(CrashReporterTest, AServerThatDoesNotChainToTheCaFileIsRefused) {
    talvo::tls::setExtraCaFile(TestCa::shared().otherCaFile());
    {
        CrashReporter reporter(m_clock);
        Sends finished(reporter);
        reporter.init(options());
        talvo::ErrorGuard::run("timer", [] { talvoCrashTestThrower("first"); });
        EXPECT_EQ(finished.wait(1), QList<int>{0});
        EXPECT_EQ(m_server.requestCount(), 0U);
    }
    talvo::tls::setExtraCaFile(TestCa::shared().caFile());
    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    reporter.init(options());
    talvo::ErrorGuard::run("timer", [] { talvoCrashTestThrower("second"); });
    EXPECT_EQ(finished.wait(1), QList<int>{200});
    EXPECT_EQ(m_server.requestCount(), 1U);
}

TEST_F(CrashReporterTest, ASendThatHangsIsGivenUp) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    m_server.on("POST", kEnvelopePath, [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        response.status = 200;
    });
    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    CrashReporter::Options o = options();
    o.transferTimeoutMs = 500;
    reporter.init(o);

    talvo::ErrorGuard::run("timer", [] { talvoCrashTestThrower("slow"); });
    EXPECT_TRUE(m_server.waitForRequests(1));
    EXPECT_EQ(finished.wait(1), QList<int>{0});
    EXPECT_EQ(reporter.sendsInFlight(), 0);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
}

// ---- DSN ----

TEST(CrashReporterDsn, MalformedDsnsAreAClearErrorAtInit) {
    talvo::test::qtApp();
    const QStringList malformed{
        QStringLiteral("not a dsn"),
        QStringLiteral("http://key@sentry.example.com/42"),
        QStringLiteral("https://sentry.example.com/42"),
        QStringLiteral("https://key@/42"),
        QStringLiteral("https://key@sentry.example.com"),
        QStringLiteral("https://key@sentry.example.com/"),
        QStringLiteral("https://key@sentry.example.com/project"),
        QStringLiteral("https://key@sentry.example.com/42?x=1"),
    };
    int calls = 0;
    const talvo::ErrorGuard::Handler marker = [&](const CapturedError&) { ++calls; };
    const talvo::ErrorGuard::Handler previous = talvo::ErrorGuard::setHandler(marker);
    for (const QString& dsn : malformed) {
        SCOPED_TRACE(dsn.toStdString());
        CrashReporter reporter;
        CrashReporter::Options o;
        o.dsn = dsn;
        EXPECT_THROW(reporter.init(o), talvo::CrashReportError);
        EXPECT_FALSE(reporter.isSending());
    }
    // init changed nothing: the earlier handler is still the one that runs.
    talvo::ErrorGuard::run("test", [] { throw std::runtime_error("x"); });
    EXPECT_EQ(calls, 1);
    talvo::ErrorGuard::setHandler(previous);
}

TEST(CrashReporterDsn, TheEnvelopeAddressIsMadeFromTheDsn) {
    struct Case {
        const char* dsn;
        const char* envelopeUrl;
        const char* text;
    };
    const Case cases[] = {
        {"https://abc@o1.ingest.example.com/4501",
         "https://o1.ingest.example.com/api/4501/envelope/",
         "https://abc@o1.ingest.example.com/4501"},
        {"https://abc@crash.local:9443/relay/7/", "https://crash.local:9443/relay/api/7/envelope/",
         "https://abc@crash.local:9443/relay/7"},
        // The old form with a secret key: the secret goes nowhere.
        {"https://abc:hidden@crash.local/7", "https://crash.local/api/7/envelope/",
         "https://abc@crash.local/7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        const CrashReporter::Dsn dsn = CrashReporter::parseDsn(QString::fromUtf8(c.dsn));
        EXPECT_EQ(dsn.envelopeUrl().toString(), c.envelopeUrl);
        EXPECT_EQ(dsn.text(), c.text);
    }
}

// ---- fatal signals ----

// Runs only as the child process of the fatal-signal tests: installs a reporter and faults.
TEST(CrashReporterChild, Faults) {
    const QByteArray dir = qgetenv(kChildDirVariable);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of the fatal-signal tests";
    }
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    talvo::test::qtApp();
    CrashReporter reporter;
    CrashReporter::Options o;
    o.dsn = QStringLiteral("https://key@localhost:1/1");
    o.crashDir = QString::fromLocal8Bit(dir);
    reporter.init(o);
    talvoCrashTestFault(qgetenv(kChildFaultVariable).toStdString());
    FAIL() << "the fault did not end the process";
}

struct FatalCase {
    const char* fault;
    int signalNumber;
    const char* signalName;
};

class CrashReporterFatalTest : public CrashReporterTest,
                               public ::testing::WithParamInterface<FatalCase> {
  protected:
    // Runs this test program as the faulting child; returns the report files it left.
    QStringList crashChild(const FatalCase& c) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildDirVariable), m_crashDir.path());
        environment.insert(QString::fromLatin1(kChildFaultVariable), QString::fromLatin1(c.fault));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                    {QStringLiteral("--gtest_filter=CrashReporterChild.Faults")});
        EXPECT_TRUE(child.waitForFinished(60'000));
        const QByteArray output = child.readAll();
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();
        EXPECT_EQ(child.exitCode(), c.signalNumber) << output.toStdString();
        return QDir(m_crashDir.path()).entryList({QStringLiteral("*.crash")}, QDir::Files);
    }
};

TEST_P(CrashReporterFatalTest, AFatalSignalIsReportedAtTheNextStartAndThenRemoved) {
    const FatalCase& c = GetParam();
    const QStringList files = crashChild(c);
    ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
    EXPECT_TRUE(
        QDir(m_crashDir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files).isEmpty());

    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    reporter.init(options());
    EXPECT_EQ(finished.wait(1), QList<int>{200});
    EXPECT_TRUE(reporter.pendingReports().isEmpty());

    ASSERT_EQ(m_server.requestCount(), 1U);
    const Envelope envelope = parseEnvelope(m_server.requests().front().body);
    const QJsonObject& event = envelope.event;
    EXPECT_EQ(event[QStringLiteral("level")].toString(), "fatal");
    EXPECT_EQ(event[QStringLiteral("platform")].toString(), "native");
    EXPECT_EQ(event[QStringLiteral("release")].toString(), expectedRelease());
    EXPECT_EQ(envelope.item[QStringLiteral("length")].toInt(), envelope.payload.size());
    const QJsonObject exception = firstException(event);
    EXPECT_EQ(exception[QStringLiteral("type")].toString(), c.signalName);
    EXPECT_EQ(exception[QStringLiteral("mechanism")][QStringLiteral("meta")]
                       [QStringLiteral("signal")][QStringLiteral("number")]
                           .toInt(),
              c.signalNumber);
    EXPECT_FALSE(exception[QStringLiteral("mechanism")][QStringLiteral("handled")].toBool(true));
    const QStringList functions = frameFunctions(exception);
    const qsizetype fault = indexContaining(functions, QStringLiteral("talvoCrashTestFault"));
    const qsizetype runner = indexContaining(functions, QStringLiteral("testing::Test::Run"));
    EXPECT_GE(fault, 0) << functions.join('\n').toStdString();
    EXPECT_GE(runner, 0) << functions.join('\n').toStdString();
    EXPECT_LT(runner, fault) << "outermost frame first";
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReporterFatalTest,
                         ::testing::Values(FatalCase{"segv", SIGSEGV, "SIGSEGV"},
                                           FatalCase{"abort", SIGABRT, "SIGABRT"},
                                           FatalCase{"ill", SIGILL, "SIGILL"},
                                           FatalCase{"fpe", SIGFPE, "SIGFPE"},
                                           FatalCase{"bus", SIGBUS, "SIGBUS"}),
                         [](const ::testing::TestParamInfo<FatalCase>& param) {
                             return std::string(param.param.fault);
                         });

TEST_F(CrashReporterTest, AFatalReportThatTheServerRejectsStaysForTheNextStart) {
    // Made by a real crash, as above.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildDirVariable), m_crashDir.path());
    environment.insert(QString::fromLatin1(kChildFaultVariable), QStringLiteral("segv"));
    child.setProcessEnvironment(environment);
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QStringLiteral("--gtest_filter=CrashReporterChild.Faults")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit);

    answerWith(500);
    QString firstEventId;
    {
        CrashReporter reporter(m_clock);
        Sends finished(reporter);
        reporter.init(options());
        EXPECT_EQ(finished.wait(1), QList<int>{500});
        EXPECT_EQ(reporter.pendingReports().size(), 1);
        firstEventId = finished.eventIds.value(0);
    }
    // Next start: the server accepts it; a resend carries the same event id.
    answerWith(200);
    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    reporter.init(options());
    EXPECT_EQ(finished.wait(1), QList<int>{200});
    EXPECT_EQ(finished.eventIds.value(0), firstEventId);
    EXPECT_TRUE(reporter.pendingReports().isEmpty());
    EXPECT_EQ(m_server.requestCount(), 2U);
}

TEST_F(CrashReporterTest, UnreadableAndSurplusReportsAreDroppedAtInit) {
    const QDir dir(m_crashDir.path());
    auto write = [&](const QString& name, const QByteArray& text, qint64 ageSeconds) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.flush();
        file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                         QFileDevice::FileModificationTime);
    };
    const QByteArray valid =
        "talvo-crash 1\nrelease talvo-player@0.0.1+1\nsignal 11\ntime "
        "1600000000\npid 1\nframes\n0x1234\nsymbols\n./a.out()[0x1234]\nend\n";
    write(QStringLiteral("fatal-oldest.crash"), valid + "#1", 300);
    write(QStringLiteral("fatal-middle.crash"), valid + "#2", 200);
    write(QStringLiteral("fatal-newest.crash"), valid + "#3", 100);
    write(QStringLiteral("fatal-torn.crash"), "talvo-crash 1\nrelease x\n", 50);
    write(QStringLiteral("fatal-partial.tmp"), "talvo-crash 1\n", 10);

    CrashReporter reporter(m_clock);
    Sends finished(reporter);
    CrashReporter::Options o = options();
    o.maxPendingReports = 3;
    reporter.init(o);
    EXPECT_EQ(finished.wait(2), (QList<int>{200, 200}));

    // The oldest went to make room; the torn and the partial ones were unreadable.
    EXPECT_TRUE(dir.entryList(QDir::Files).isEmpty())
        << dir.entryList(QDir::Files).join(' ').toStdString();
    EXPECT_EQ(m_server.requestCount(), 2U);
    for (const RecordedRequest& request : m_server.requests()) {
        const QJsonObject event = parseEnvelope(request.body).event;
        EXPECT_EQ(event[QStringLiteral("release")].toString(), "talvo-player@0.0.1+1");
        EXPECT_EQ(event[QStringLiteral("timestamp")].toString(), "2020-09-13T12:26:40.000Z");
    }
}

}  // namespace
