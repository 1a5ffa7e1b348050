// The HTTPS file transfer: body framings, redirections and refusals, against a real TLS server.
#include "core/backend/file_transfer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/tls.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return body;
}

// Answers every connection with the same raw bytes and then closes it: framings and faults that a
// well-behaved HTTP server does not produce (a body ended by the close, a length that lies).
class RawTlsServer {
  public:
    explicit RawTlsServer(QByteArray answer) : m_answer(std::move(answer)) {
        const TestCa::KeyPair pair = TestCa::shared().localhost();
        QFile cert(pair.certFile);
        QFile key(pair.keyFile);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("test certificate not readable");
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
        tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The request is not waited for: the answer does not depend on it.
                socket->write(m_answer);
                socket->disconnectFromHost();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        if (!m_server.listen(QHostAddress::LocalHost)) {
            throw std::runtime_error("cannot listen");
        }
    }
    QUrl url() const {
        return QUrl(QStringLiteral("https://localhost:%1/file").arg(m_server.serverPort()));
    }

  private:
    QByteArray m_answer;
    QSslServer m_server;
};

class FileTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tls::setExtraCaFile(TestCa::shared().caFile());
        m_server.start();
        m_target = QDir(m_dir.path()).filePath(QStringLiteral("file.bin"));
    }
    void TearDown() override {
        m_server.stop();
        tls::setExtraCaFile(QString());
    }

    FileTransfer::Result fetch(const QUrl& url, FileTransfer::Options options = {}) {
        FileTransfer transfer(url, m_target, options);
        std::optional<FileTransfer::Result> result;
        m_progress.clear();
        QObject::connect(&transfer, &FileTransfer::progress, [&](qint64 received, qint64 total) {
            EXPECT_FALSE(result.has_value()) << "progress after the end";
            m_progress.emplace_back(received, total);
        });
        QObject::connect(&transfer, &FileTransfer::finished,
                         [&](const FileTransfer::Result& r) { result = r; });
        transfer.start();
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 30'000));
        return result.value_or(FileTransfer::Result{});
    }

    QByteArray stored() const {
        QFile file(m_target);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QStringList folder() const { return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden); }

    // Progress reports only grow, and the last one tells the whole body.
    void expectProgressEndsAt(qint64 bytes, qint64 total) const {
        ASSERT_FALSE(m_progress.empty());
        for (std::size_t i = 1; i < m_progress.size(); ++i) {
            EXPECT_GE(m_progress[i].first, m_progress[i - 1].first);
        }
        EXPECT_EQ(m_progress.back(), std::make_pair(bytes, total));
    }

    QCoreApplication& m_app = qtApp();  // before anything of Qt's network
    std::vector<std::pair<qint64, qint64>> m_progress;
    HttpsFakeServer m_server;
    QTemporaryDir m_dir;
    QString m_target;
};

TEST_F(FileTransferTest, BodiesOfEveryFramingAreStoredWhole) {
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    m_server.on("GET", "/sized", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    m_server.on("GET", "/chunked", [&](const httplib::Request&, httplib::Response& response) {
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
    for (const auto& [path, expected] :
         {std::pair{"/sized", body}, {"/chunked", body}, {"/empty", std::string()}}) {
        SCOPED_TRACE(path);
        const FileTransfer::Result result = fetch(m_server.url(QString::fromLatin1(path)));
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.httpStatus, 200);
        EXPECT_EQ(result.bytes, static_cast<qint64>(expected.size()));
        EXPECT_TRUE(stored() == QByteArray::fromStdString(expected));
        EXPECT_EQ(folder(), QStringList{QStringLiteral("file.bin")});
        const qint64 size = static_cast<qint64>(expected.size());
        expectProgressEndsAt(size, std::string(path) == "/chunked" ? -1 : size);
    }
}

TEST_F(FileTransferTest, ABodyEndedByTheCloseIsStoredAndALyingLengthIsRefused) {
    const QByteArray body = QByteArray::fromStdString(pattern(2 * 1024 * 1024 + 5));
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    const auto sized = [&](qint64 announced) {
        return head + "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        QByteArray answer;
        bool ok;
    };
    const Case cases[] = {
        {"until the close", head + "Connection: close\r\n\r\n" + body, true},
        {"longer than announced", sized(body.size() - 1), false},
        {"shorter than announced", sized(body.size() + 1), false},
        {"chunked, cut short", head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + body, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer server(c.answer);
        const FileTransfer::Result result = fetch(server.url());
        EXPECT_EQ(result.ok, c.ok) << result.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(result.bytes, body.size());
            EXPECT_TRUE(stored() == body);
            expectProgressEndsAt(body.size(), -1);
            QFile::remove(m_target);
        } else {
            EXPECT_FALSE(result.error.isEmpty());
            EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
        }
    }
}

TEST_F(FileTransferTest, RedirectionsAreFollowedToHttpsOnly) {
    m_server.respond("GET", "/file", 200, "the content", "application/octet-stream");
    m_server.on("GET", "/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/file?signature=abc", 302);
    });
    m_server.on("GET", "/to-plain", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://localhost:" + std::to_string(m_server.port()) + "/file", 301);
    });
    m_server.on("GET", "/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop", 307);
    });

    FileTransfer::Result result = fetch(m_server.url(QStringLiteral("/moved")));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(stored(), QByteArray("the content"));
    EXPECT_EQ(m_server.requests().back().query.count("signature"), 1U);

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
        response.set_content(std::string("\x1f\x8b compressed", 13), "application/octet-stream");
    });
    m_server.respond("GET", "/big", 200, std::string(5000, 'x'), "application/octet-stream");
    struct Case {
        const char* path;
        FileTransfer::Options options;
        int status;
    };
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
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
    }
}

TEST_F(FileTransferTest, AnUntrustedServerIsRefused) {
    HttpsFakeServer untrusted(TestCa::shared().untrustedLocalhost());
    untrusted.start();
    untrusted.respond("GET", "/file", 200, "secret content", "application/octet-stream");
    const FileTransfer::Result result = fetch(untrusted.url(QStringLiteral("/file")));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(untrusted.requestCount(), 0U);
    EXPECT_TRUE(folder().isEmpty());
}

TEST_F(FileTransferTest, AbortingMidwayRemovesThePartAndFreesTheTarget) {
    m_server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            1 << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                const std::string piece(1024, 'y');
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.write(piece.data(), piece.size());
            });
    });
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
    ASSERT_TRUE(waitFor([&] { return seen > 0; }));
    EXPECT_TRUE(FileTransfer::isBusy(m_target));
    transfer.abort();
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_FALSE(result->ok);
    EXPECT_FALSE(FileTransfer::isBusy(m_target));
    EXPECT_TRUE(folder().isEmpty()) << folder().join(' ').toStdString();
}

}  // namespace
}  // namespace talvo::test
