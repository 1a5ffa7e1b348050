// The HTTPS file transfer: body framings, redirections and refusals, against a real TLS server.
#include "core/backend/file_transfer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "core/backend/download_limits.h"
#include "core/runtime/tls.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

// Builds a body whose bytes depend on their position, so a lost, repeated or misplaced block shows
// in a comparison. Byte 1 is 131, byte 2 is 262 & 0xff = 6, byte 7 is (917 + 1) & 0xff = 150. The
// i / 7 term stretches the period from 256 to 1792 bytes; without it, blocks misplaced by a
// multiple of 256 would look right.
std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return body;
}

// Answers every connection with the same raw bytes and then closes it: framings and faults that a
// well-behaved HTTP server does not produce (a body ended by the close, a length that lies, a
// connection that ends without the TLS close).
class RawTlsServer {
  public:
    // How the connection ends once the answer is written. It matters most for a body without a
    // length, where the end of the connection is the only sign that the body is complete.
    enum class Close {
        Tls,    // the TLS close, then the connection's end
        Cut,    // the connection's end without the TLS close (as a broken link or a cutting peer)
        Never,  // the connection stays open
    };
    // Loads the certificate and listens at once, so url() is valid as soon as the constructor
    // returns. Connections are served by signals in the creating thread, so nothing is answered
    // until that thread's event loop runs. Throws when the certificate cannot be read or no port
    // can be opened.
    explicit RawTlsServer(QByteArray answer, Close close = Close::Tls)
        : m_answer(std::move(answer)) {
        const TestCa::KeyPair pair = TestCa::shared().localhost();
        QFile cert(pair.certFile);
        QFile key(pair.keyFile);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("test certificate not readable");
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
        // The algorithm is given by hand and has to match the key file: QSslKey does not detect
        // it, and a mismatch gives a null key and failing handshakes.
        tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        // QSslServer queues a socket only after its handshake, so the write below goes out
        // encrypted. The close mode is captured by value because the constructor's parameter is
        // gone when the first connection arrives. The loop empties the queue, as one signal may
        // find several sockets waiting.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, [this, close] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The request is not waited for: the answer does not depend on it.
                socket->write(m_answer);
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (close == Close::Tls) {
                    // Qt first sends what is still buffered, then the TLS close, so the client
                    // gets the whole answer before the end.
                    socket->disconnectFromHost();
                    continue;
                }
                if (close == Close::Never) {
                    continue;
                }
                auto* tlsSocket = qobject_cast<QSslSocket*>(socket);
                // The shutdown goes to the raw descriptor because closing through Qt would send
                // the TLS close that this mode must leave out. It waits until nothing is left in
                // the write buffer; cutting earlier would lose part of the answer and turn the
                // "whole, then cut" case into a short body.
                QObject::connect(tlsSocket, &QSslSocket::encryptedBytesWritten, socket, [socket] {
                    if (socket->bytesToWrite() == 0) {
                        ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_RDWR);
                    }
                });
            }
        });
        // No port is given, so the system picks a free one and several servers can run side by
        // side.
        if (!m_server.listen(QHostAddress::LocalHost)) {
            throw std::runtime_error("cannot listen");
        }
    }
    // Uses the host name and not the address, since the client checks the name in the URL against
    // the certificate.
    QUrl url() const {
        return QUrl(QStringLiteral("https://localhost:%1/file").arg(m_server.serverPort()));
    }

  private:
    // The connection handler reads this through the captured object, so it has to live as long as
    // the server; being declared first, it is destroyed after m_server.
    QByteArray m_answer;
    QSslServer m_server;
};

// Gives each test its own server and temporary folder. The extra CA and the download limits are
// process-wide, so they are set or saved before the test and put back after it.
class FileTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tls::setExtraCaFile(TestCa::shared().caFile());
        m_server.start();
        // A folder of its own, so that the partial files' folder beside it lies in m_dir too.
        m_folder = QDir(m_dir.path()).filePath(QStringLiteral("files"));
        // The folder is not created here. Tests that store a file rely on the transfer to create
        // it, and a test that puts a file there first has to make it itself.
        m_target = QDir(m_folder).filePath(QStringLiteral("file.bin"));
        // Saved before a test changes anything, so that TearDown can restore it.
        m_limits = DownloadLimits::current();
    }
    // Runs after a failed assertion too, so a test may lower the limits and return early without
    // slowing or refusing the transfers of later tests.
    void TearDown() override {
        DownloadLimits::set(m_limits);
        m_server.stop();
        tls::setExtraCaFile(QString());
    }

    // Runs one transfer to its end and returns its result, while the event loop delivers the
    // signals. If nothing finishes within 30 seconds the test fails here and the caller gets a
    // default result. The reports stay in m_progress until the next call, for
    // expectProgressEndsAt().
    FileTransfer::Result fetch(const QUrl& url, FileTransfer::Options options = {}) {
        FileTransfer transfer(url, m_target, options);
        std::optional<FileTransfer::Result> result;
        m_progress.clear();
        QObject::connect(&transfer, &FileTransfer::progress, [&](qint64 received, qint64 total) {
            // The result is set by the finished signal, so a value here means that a report came
            // after the end.
            EXPECT_FALSE(result.has_value()) << "progress after the end";
            m_progress.emplace_back(received, total);
        });
        QObject::connect(&transfer, &FileTransfer::finished,
                         [&](const FileTransfer::Result& r) { result = r; });
        transfer.start();
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 30'000));
        return result.value_or(FileTransfer::Result{});
    }

    // A missing file and an empty one both give an empty array, so a test of an empty body must
    // also look at folder().
    QByteArray stored() const {
        QFile file(m_target);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The files of the target's folder and of the partial files' folder.
    QStringList folder() const {
        // Hidden files are listed too, so a leftover with a dotted name is noticed. A folder that
        // does not exist gives an empty list, not an error.
        QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name :
             QDir(FileTransfer::partFolder(m_folder)).entryList(QDir::Files | QDir::Hidden)) {
            names.append(QStringLiteral("partial/") + name);
        }
        return names;
    }

    // Progress reports only grow, and the last one tells the whole body.
    void expectProgressEndsAt(qint64 bytes, qint64 total) const {
        // Stops the helper before back() is called on an empty vector. It also demands at least
        // one report for an empty body.
        ASSERT_FALSE(m_progress.empty());
        for (std::size_t i = 1; i < m_progress.size(); ++i) {
            EXPECT_GE(m_progress[i].first, m_progress[i - 1].first);
        }
        EXPECT_EQ(m_progress.back(), std::make_pair(bytes, total));
    }

    // Members are built in the order of their declaration, so this line has to stay above the
    // server.
    QCoreApplication& m_app = qtApp();  // before anything of Qt's network
    // The received and total pairs of the latest fetch(), in order of arrival; the total is -1
    // when the server announced no length.
    std::vector<std::pair<qint64, qint64>> m_progress;
    HttpsFakeServer m_server;
    QTemporaryDir m_dir;
    QString m_folder;
    QString m_target;
    DownloadLimits m_limits;
};

TEST_F(FileTransferTest, BodiesOfEveryFramingAreStoredWhole) {
    // The odd 17 bytes keep the size, 3,145,745, off any round buffer size, so the last read is a
    // partial one.
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    m_server.on("GET", "/sized", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    m_server.on("GET", "/chunked", [&](const httplib::Request&, httplib::Response& response) {
        // The offset is the number of body bytes already sent. Here 44 chunks of 70,001 bytes are
        // followed by a last one of 65,701; done() then writes the closing chunk, without which
        // the client would not see a complete body.
        response.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                // Odd chunk sizes, so chunk boundaries fall inside reads.
                const size_t n = std::min<size_t>(body.size() - offset, 70'001);
                sink.write(body.data() + offset, n);
                if (offset + n == body.size()) {
                    sink.done();
                }
                return true;
            });
    });
    m_server.on("GET", "/empty", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("", "application/octet-stream");
    });
    // The file is not removed between the rounds, so the second and third also show that a
    // finished transfer replaces an existing target, even with an empty body.
    for (const auto& [path, expected] :
         {std::pair{"/sized", body}, {"/chunked", body}, {"/empty", std::string()}}) {
        SCOPED_TRACE(path);
        const FileTransfer::Result result = fetch(m_server.url(QString::fromLatin1(path)));
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.httpStatus, 200);
        EXPECT_EQ(result.bytes, static_cast<qint64>(expected.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(stored() == QByteArray::fromStdString(expected));
        EXPECT_EQ(folder(), QStringList{QStringLiteral("file.bin")});
        const qint64 size = static_cast<qint64>(expected.size());
        // A chunked answer announces no length, so its total stays -1 to the end. The empty body
        // has to report 0 of 0.
        expectProgressEndsAt(size, std::string(path) == "/chunked" ? -1 : size);
    }
}

TEST_F(FileTransferTest, ABodyEndedByTheCloseIsStoredAndALyingLengthIsRefused) {
    const QByteArray body = QByteArray::fromStdString(pattern(2 * 1024 * 1024 + 5));
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // Builds an answer whose announced length may differ from the 2,097,157 bytes that really
    // follow.
    const auto sized = [&](qint64 announced) {
        return head + "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        QByteArray answer;
        RawTlsServer::Close close;
        bool ok;
        // The total the last progress report must carry. It is read only for the cases that
        // succeed; -1 stands for a body without a length.
        qint64 announced = -1;
    };
    using Close = RawTlsServer::Close;
    const QByteArray untilClose = head + "Connection: close\r\n\r\n" + body;
    // An announced length decides alone: once all bytes are there, a cut or an open connection
    // does no harm, while one byte more or less is refused. In the chunked case the size 10000 is
    // hexadecimal, 65,536 bytes; after them the body simply goes on where a line end must stand,
    // so the framing is broken.
    const Case cases[] = {
        {"until the close", untilClose, Close::Tls, true},
        // Without a length, only the TLS close tells the end of the body from a cut.
        {"until a cut", untilClose, Close::Cut, false},
        {"announced and whole, then cut", sized(body.size()), Close::Cut, true, body.size()},
        {"announced and whole, kept open", sized(body.size()), Close::Never, true, body.size()},
        {"longer than announced", sized(body.size() - 1), Close::Tls, false},
        {"shorter than announced", sized(body.size() + 1), Close::Tls, false},
        {"chunked, cut short", head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + body,
         Close::Tls, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer server(c.answer, c.close);
        const FileTransfer::Result result = fetch(server.url());
        EXPECT_EQ(result.ok, c.ok) << result.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(result.bytes, body.size());
            EXPECT_TRUE(stored() == body);
            expectProgressEndsAt(body.size(), c.announced);
            // A refused case expects an empty folder, so the file of a successful one must not
            // remain.
            QFile::remove(m_target);
        } else {
            EXPECT_FALSE(result.error.isEmpty());
            EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
        }
    }
}

TEST_F(FileTransferTest, RedirectionsAreFollowedToHttpsOnly) {
    m_server.respond("GET", "/file", 200, "the content", "application/octet-stream");
    // The location is relative and has a query: the transfer must resolve it against the first URL
    // and pass the query on.
    m_server.on("GET", "/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/file?signature=abc", 302);
    });
    // Names the same host and file, so only the change from https to http can be the reason for
    // the refusal.
    m_server.on("GET", "/to-plain", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://localhost:" + std::to_string(m_server.port()) + "/file", 301);
    });
    // Points to itself without end, so the fetch finishes in time only if the transfer stops
    // following at some point.
    m_server.on("GET", "/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop", 307);
    });

    FileTransfer::Result result = fetch(m_server.url(QStringLiteral("/moved")));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(stored(), QByteArray("the content"));
    // The last request recorded is the redirected one, and its query must have arrived exactly
    // once.
    EXPECT_EQ(m_server.requests().back().query.count("signature"), 1U);

    // The refusals below expect an empty folder, so the file just stored has to go first.
    QFile::remove(m_target);
    for (const char* path : {"/to-plain", "/loop"}) {
        SCOPED_TRACE(path);
        result = fetch(m_server.url(QString::fromLatin1(path)));
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
    }
}

TEST_F(FileTransferTest, RefusedAnswersLeaveNothingBehind) {
    m_server.respond("GET", "/missing", 404, "<html>not here</html>", "text/html");
    m_server.on("GET", "/gzip", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        // The count of 13 covers the two leading bytes, the space and the ten letters.
        response.set_content(std::string("\x1f\x8b compressed", 13), "application/octet-stream");
    });
    m_server.respond("GET", "/big", 200, std::string(5000, 'x'), "application/octet-stream");
    struct Case {
        const char* path;
        FileTransfer::Options options;
        int status;
    };
    // The 5000-byte body is refused from both sides: it is above this maximum of 4096 and below
    // the minimum of 6000 set next.
    FileTransfer::Options bounded;
    bounded.maximumBytes = 4096;
    FileTransfer::Options expectsMore;
    expectsMore.minimumBytes = 6000;
    for (const Case& c : {Case{"/missing", {}, 404}, Case{"/gzip", {}, 200},
                          Case{"/big", bounded, 200}, Case{"/big", expectsMore, 200}}) {
        SCOPED_TRACE(c.path);
        const FileTransfer::Result result =
            fetch(m_server.url(QString::fromLatin1(c.path)), c.options);
        EXPECT_FALSE(result.ok);
        // The status is reported even when the transfer fails, and a 200 does not mean success:
        // three of the four cases are refused for their coding or size.
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
    }
}

// Heads that would overflow a sum, hide a coding in the file, or contradict themselves.
TEST_F(FileTransferTest, HostileFramingsAreRefused) {
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    const QByteArray gzipChunked =
        head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\n\x1f\x8b\x08\x00\x00\r\n0\r\n\r\n";
    // 9223372036854775807 is 2^63 - 1: it still fits a signed 64-bit number, but adding to it
    // overflows; the next value does not fit at all. 9007199254740993 is 2^53 + 1. The chunk size
    // 7fffffffffffffff is again 2^63 - 1, written in hexadecimal. "+3" and "abc" would agree in a
    // parser that takes a sign, so the refusal must come from the strict form.
    const std::pair<const char*, QByteArray> cases[] = {
        {"length near 2^63", head + "Content-Length: 9223372036854775807\r\n\r\nabc"},
        {"length past 2^63", head + "Content-Length: 9223372036854775808\r\n\r\nabc"},
        {"length past the bound", head + "Content-Length: 9007199254740993\r\n\r\nabc"},
        {"signed length", head + "Content-Length: +3\r\n\r\nabc"},
        {"two lengths", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
        {"gzip, chunked", gzipChunked},
        {"chunk size past 2^60", head + "Transfer-Encoding: chunked\r\n\r\n"
                                        "7fffffffffffffff\r\nabc\r\n0\r\n\r\n"},
        {"not HTTP/1", QByteArray("HTTP/2 200\r\nContent-Length: 3\r\n\r\nabc")},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        RawTlsServer server(answer);
        const FileTransfer::Result result = fetch(server.url());
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
    }
}

// A body of no announced length stops at the process's bound; an announced one is bounded by
// its length.
TEST_F(FileTransferTest, ABodyWithoutLengthStopsAtTheBound) {
    // Starts from the saved limits so that only the bound under test differs.
    DownloadLimits limits = m_limits;
    // 65,536 bytes: the 100 KiB body passes it with its seventeenth chunk of 4096, while the 10
    // KiB body stays below.
    limits.maxUnannouncedBytes = 64 * 1024;
    DownloadLimits::set(limits);
    const std::string big = pattern(100 * 1024);
    const std::string small = pattern(10 * 1024);
    // Makes a handler that owns a copy of the body. The inner provider copies it again, because
    // the library calls it after the handler has returned; a reference to the parameter would
    // dangle by then.
    const auto chunkedRoute = [](const std::string& body) {
        return [body](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                    const size_t n = std::min<size_t>(body.size() - offset, 4096);
                    sink.write(body.data() + offset, n);
                    if (offset + n == body.size()) {
                        sink.done();
                    }
                    return true;
                });
        };
    };
    m_server.on("GET", "/chunked-big", chunkedRoute(big));
    m_server.on("GET", "/chunked-small", chunkedRoute(small));
    m_server.respond("GET", "/sized-big", 200, big, "application/octet-stream");
    RawTlsServer untilClose("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                            QByteArray::fromStdString(big));
    // The same 100 KiB are refused chunked or ended by the close, but accepted with a length, so
    // it is the missing length that brings the bound into play.
    const std::pair<QUrl, bool> cases[] = {
        {m_server.url("/chunked-big"), false},
        {untilClose.url(), false},
        {m_server.url("/sized-big"), true},
        {m_server.url("/chunked-small"), true},
    };
    for (const auto& [url, ok] : cases) {
        SCOPED_TRACE(url.toString().toStdString());
        const FileTransfer::Result result = fetch(url);
        EXPECT_EQ(result.ok, ok) << result.error.toStdString();
        EXPECT_EQ(folder(), ok ? QStringList{"file.bin"} : QStringList{});
        // Does nothing after a refusal; after a success it clears the folder for the next case.
        QFile::remove(m_target);
    }
}

// The reserve, with a free-space figure given: 1 MiB free, 100 KiB of it kept.
TEST_F(FileTransferTest, AFileThatWouldEatIntoTheDiskReserveIsNotWritten) {
    DownloadLimits limits = m_limits;
    limits.reserveBytes = 100 * 1024;
    // The figure is fixed and does not shrink as files are written. With the reserve taken off,
    // 1024 - 100 = 924 KiB may be used.
    limits.diskSpace = [](const QString&) {
        return DownloadLimits::DiskSpace{1024 * 1024, 100 * 1024 * 1024};
    };
    DownloadLimits::set(limits);
    m_server.respond("GET", "/fits", 200, pattern(800 * 1024), "application/octet-stream");
    // 950 KiB would fit the free 1 MiB but not the 924 KiB beside the reserve, so this fails only
    // if the reserve is counted.
    m_server.respond("GET", "/too-big", 200, pattern(950 * 1024), "application/octet-stream");
    m_server.on("GET", "/unannounced", [](const httplib::Request&, httplib::Response& response) {
        // Sends 64 KiB pieces up to 3 MiB without a length, so the lack of space can only be
        // noticed while the body arrives: 14 pieces make 896 KiB, and the fifteenth goes past the
        // 924 KiB.
        response.set_chunked_content_provider("application/octet-stream",
                                              [](size_t offset, httplib::DataSink& sink) {
                                                  const std::string piece(64 * 1024, 'u');
                                                  sink.write(piece.data(), piece.size());
                                                  if (offset + piece.size() >= 3u * 1024 * 1024) {
                                                      sink.done();
                                                  }
                                                  return true;
                                              });
    });

    // Told beforehand: not even asked for.
    FileTransfer::Options described;
    // The expected 2 MiB exceed the room although the file behind the URL has only 800 KiB, so the
    // refusal rests on the caller's figure alone.
    described.expectedBytes = 2 * 1024 * 1024;
    FileTransfer::Result result = fetch(m_server.url("/fits"), described);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.lackOfSpace);
    // Holds only while this is the test's first fetch, since the count covers all requests to the
    // server.
    EXPECT_EQ(m_server.requestCount(), 0U);

    for (const char* path : {"/too-big", "/unannounced"}) {
        SCOPED_TRACE(path);
        result = fetch(m_server.url(QString::fromLatin1(path)));
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.lackOfSpace) << result.error.toStdString();
        EXPECT_TRUE(result.error.contains("reserve")) << result.error.toStdString();
        EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
    }
    // The same URL as in the first fetch, now without an expected size: it succeeds, so the
    // earlier refusals did not block the target.
    result = fetch(m_server.url("/fits"));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
}

// A server that sends a little now and then (never idle long enough for the idle time-out) is
// cut once its average rate stays under the floor for a window; a fast one is not.
TEST_F(FileTransferTest, ATransferSlowerThanTheFloorIsCut) {
    DownloadLimits limits = m_limits;
    // A floor of 64 KiB per second, averaged over 2 seconds. The trickle gives at most about 10
    // KiB per second and would need some 410 seconds for its 4 MiB, far beyond the wait in
    // fetch().
    limits.minRateBytesPerSecond = 64 * 1024;
    limits.rateWindowMs = 2000;
    DownloadLimits::set(limits);
    // Atomic because the test's thread sets it while a server thread reads it.
    std::atomic<bool> stop{false};
    m_server.on("GET", "/trickle", [&stop](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            4 << 20, "application/octet-stream", [&stop](size_t, size_t, httplib::DataSink& sink) {
                const std::string piece(1024, 't');
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Returning false ends the answer, either on request or because the client is gone
                // and the write fails.
                return !stop && sink.write(piece.data(), piece.size());
            });
    });
    m_server.respond("GET", "/fast", 200, pattern(2 << 20), "application/octet-stream");

    FileTransfer::Result result = fetch(m_server.url("/trickle"));
    // Set before the checks, so the provider gives up at its next piece and does not hold a server
    // thread.
    stop = true;
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.contains("slower than")) << result.error.toStdString();
    EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();

    result = fetch(m_server.url("/fast"));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
}

// "file.bin.part" is a content file name like any other: the download of "file.bin" keeps off it.
TEST_F(FileTransferTest, APartialFileNeverTakesTheNameOfAnotherFile) {
    // SetUp only computes the path, so the folder must exist before the neighbouring file can be
    // opened for writing.
    ASSERT_TRUE(QDir().mkpath(m_folder));
    QFile other(m_target + ".part");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("another item");
    other.close();
    m_server.respond("GET", "/missing", 404, "<html>not here</html>", "text/html");
    m_server.respond("GET", "/file", 200, "the content", "application/octet-stream");

    // The failing transfer comes first to show that its clean-up spares the neighbour; the
    // successful one then shows that writing and renaming spare it too.
    EXPECT_FALSE(fetch(m_server.url("/missing")).ok);
    EXPECT_TRUE(fetch(m_server.url("/file")).ok);
    EXPECT_EQ(stored(), QByteArray("the content"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("another item"));
    // The list also covers the partial files' folder, so this shows that nothing was left there.
    // The names come sorted, which makes the order dependable.
    EXPECT_EQ(folder(), QStringList({"file.bin", "file.bin.part"}));
}

TEST_F(FileTransferTest, AnUntrustedServerIsRefused) {
    // A second server with another certificate. The extra CA set in SetUp stays in force, so the
    // refusal is not due to a missing CA setting.
    HttpsFakeServer untrusted(TestCa::shared().untrustedLocalhost());
    untrusted.start();
    untrusted.respond("GET", "/file", 200, "secret content", "application/octet-stream");
    const FileTransfer::Result result = fetch(untrusted.url(QStringLiteral("/file")));
    EXPECT_FALSE(result.ok);
    // The certificate is checked in the handshake, before any HTTP is sent, so the server must not
    // have seen a request, nor its URL or headers.
    EXPECT_EQ(untrusted.requestCount(), 0U);
    EXPECT_TRUE(folder().isEmpty());
}

TEST_F(FileTransferTest, AbortingMidwayRemovesThePartAndFreesTheTarget) {
    m_server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& response) {
        // 1 KiB every 20 ms makes about 20 seconds for the whole 1 MiB, which leaves ample time to
        // abort after the first report.
        response.set_content_provider(
            1 << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                const std::string piece(1024, 'y');
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.write(piece.data(), piece.size());
            });
    });
    // Built by hand and not through fetch(), which waits for the end and gives no chance to abort.
    FileTransfer transfer(m_server.url(QStringLiteral("/slow")), m_target, {});
    qint64 seen = 0;
    std::optional<FileTransfer::Result> result;
    QObject::connect(&transfer, &FileTransfer::progress, [&](qint64 received, qint64 total) {
        seen = received;
        EXPECT_EQ(total, 1 << 20);
    });
    QObject::connect(&transfer, &FileTransfer::finished,
                     [&](const FileTransfer::Result& r) { result = r; });
    transfer.start();
    // Waits for the first bytes, so that the abort meets a running body and not a connection still
    // being made.
    ASSERT_TRUE(waitFor([&] { return seen > 0; }));
    EXPECT_TRUE(FileTransfer::isBusy(m_target));
    transfer.abort();
    // An aborted transfer still reports its end through finished. The wait accepts the signal
    // whether it comes during abort() or later from the event loop.
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_FALSE(result->ok);
    // Checked while the transfer object still exists, so it is the end of the transfer, not its
    // destruction, that must free the target.
    EXPECT_FALSE(FileTransfer::isBusy(m_target));
    EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
}

}  // namespace
}  // namespace talvo::test
