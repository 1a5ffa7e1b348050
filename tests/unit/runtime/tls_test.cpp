/*
 * Checks which HTTPS servers a client accepts once an extra root certificate file is set, and
 * which files that setting takes. A trust case sets the CA file, starts a local HTTPS server with
 * a chosen certificate, fetches one page through get() and compares the Outcome and the server's
 * request count. The CA file has to be set before get() runs, because the request takes its TLS
 * configuration there. The setting outlives a test, so the fixture clears it afterwards.
 */
#include "core/runtime/tls.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <memory>

#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace {

using talvo::test::HttpsFakeServer;
using talvo::test::TestCa;

// Holds copies, since the reply is destroyed when get() returns. The status stays 0 if no HTTP
// response came, because an unset attribute converts to 0.
struct Outcome {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

// One GET on this thread's event loop; `explicitConfig` chooses between the configuration of
// sslConfiguration() and the one Qt uses when a client sets none.
Outcome get(const QUrl& url, bool explicitConfig) {
    talvo::test::qtApp();
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Without this step the request carries Qt's default configuration, so such a case passes only
    // if setExtraCaFile() has changed that default too.
    if (explicitConfig) {
        request.setSslConfiguration(talvo::tls::sslConfiguration());
    }
    // Shorter than the 30 s wait below: a server that never answers ends as a finished reply with
    // an error, not as a failed wait.
    request.setTransferTimeout(20'000);
    // Declared after the manager, so the reply is destroyed first; the manager is its parent and
    // would otherwise delete it a second time.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    EXPECT_TRUE(talvo::test::waitFor([&] { return reply->isFinished(); }, 30'000));
    return {reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            reply->readAll()};
}

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override { talvo::test::qtApp(); }
    // An empty path removes the extra CA, so the next test starts from the system roots alone.
    void TearDown() override { talvo::tls::setExtraCaFile(QString()); }
};

enum class Trust { SystemOnly, TestCa, OtherCa };
// Localhost is the one certificate that a case accepts, and only while the test CA is trusted.
enum class Presented { Localhost, UntrustedLocalhost, WrongHost };

// One row of the table below. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores.
struct TrustCase {
    const char* name;
    Trust trust;
    Presented presented;
    bool explicitConfig;
    bool accepted;
};

class TlsTrustTest : public TlsTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TlsTrustTest, OnlyCertificatesThatChainToTrustedRootsAndNameTheHostAreAccepted) {
    const TrustCase& c = GetParam();
    const TestCa& ca = TestCa::shared();
    switch (c.trust) {
        case Trust::SystemOnly:
            talvo::tls::setExtraCaFile(QString());
            break;
        case Trust::TestCa:
            talvo::tls::setExtraCaFile(ca.caFile());
            break;
        case Trust::OtherCa:
            talvo::tls::setExtraCaFile(ca.otherCaFile());
            break;
    }
    const TestCa::KeyPair certificate = c.presented == Presented::Localhost ? ca.localhost()
                                        : c.presented == Presented::UntrustedLocalhost
                                            ? ca.untrustedLocalhost()
                                            : ca.wrongHost();
    HttpsFakeServer server(certificate);
    server.respond("GET", "/hello", 200, "hi", "text/plain");
    server.start();

    const Outcome outcome = get(server.url(QStringLiteral("/hello")), c.explicitConfig);
    if (c.accepted) {
        EXPECT_EQ(outcome.error, QNetworkReply::NoError);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, "hi");
        EXPECT_EQ(server.requestCount(), 1U);
    } else {
        // A timeout or a refused connection would leave the request count at 0 as well, so the
        // exact error is compared.
        EXPECT_EQ(outcome.error, QNetworkReply::SslHandshakeFailedError);
        // Refused during the handshake: the request never reached the server.
        EXPECT_EQ(server.requestCount(), 0U);
    }
}

// Two cases leave explicitConfig false, one accepted and one refused: Qt's default configuration
// must gain the extra root and still check who issued the certificate.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTrustTest,
    ::testing::Values(
        TrustCase{"SystemRootsOnly", Trust::SystemOnly, Presented::Localhost, true, false},
        TrustCase{"UnrelatedCa", Trust::OtherCa, Presented::Localhost, true, false},
        TrustCase{"TestCa", Trust::TestCa, Presented::Localhost, true, true},
        TrustCase{"TestCaDefaultConfig", Trust::TestCa, Presented::Localhost, false, true},
        TrustCase{"ServerOfOtherCa", Trust::TestCa, Presented::UntrustedLocalhost, true, false},
        TrustCase{"ServerOfOtherCaDefaultConfig", Trust::TestCa, Presented::UntrustedLocalhost,
                  false, false},
        TrustCase{"WrongHostName", Trust::TestCa, Presented::WrongHost, true, false}),
    [](const ::testing::TestParamInfo<TrustCase>& param) { return std::string(param.param.name); });

TEST_F(TlsTest, ExtraRootsAreAddedToTheSystemRootsWithPeerVerification) {
    const int systemCount = static_cast<int>(QSslConfiguration::systemCaCertificates().size());
    talvo::tls::setExtraCaFile(TestCa::shared().caFile());
    const QSslConfiguration config = talvo::tls::sslConfiguration();
    const QList<QSslCertificate> extra = talvo::tls::extraCaCertificates();
    ASSERT_EQ(extra.size(), 1);
    // The sum shows that the extra root joins the system roots instead of replacing them: with 140
    // system roots, 141 are expected.
    EXPECT_EQ(config.caCertificates().size(), systemCount + 1);
    EXPECT_TRUE(config.caCertificates().contains(extra.first()));
    EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_EQ(talvo::tls::extraCaFile(), QFileInfo(TestCa::shared().caFile()).absoluteFilePath());

    talvo::tls::setExtraCaFile(QString());
    // The list `extra` is a copy, so its certificate can still be compared after the setting is
    // cleared.
    EXPECT_FALSE(talvo::tls::sslConfiguration().caCertificates().contains(extra.first()));
    EXPECT_EQ(talvo::tls::sslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_TRUE(talvo::tls::extraCaFile().isEmpty());
}

TEST_F(TlsTest, AnUnusableCaFileIsAClearErrorAndKeepsTheEarlierSetting) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString garbage = dir.filePath(QStringLiteral("garbage.pem"));
    const QString empty = dir.filePath(QStringLiteral("empty.pem"));
    const QString privateKeyOnly = TestCa::shared().localhost().keyFile;
    {
        // The block closes both files, so the garbage is on disk before it is read back. Opening
        // the second one for writing is enough to create it with no bytes.
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
        QFile emptyFile(empty);
        ASSERT_TRUE(emptyFile.open(QIODevice::WriteOnly));
    }
    talvo::tls::setExtraCaFile(TestCa::shared().caFile());
    const QString kept = talvo::tls::extraCaFile();

    for (const QString& path : {dir.filePath(QStringLiteral("missing.pem")), dir.path(), garbage,
                                empty, privateKeyOnly}) {
        SCOPED_TRACE(path.toStdString());
        try {
            talvo::tls::setExtraCaFile(path);
            // Reached only if no exception came; it records the failure and the loop goes on to
            // the next path.
            ADD_FAILURE() << "accepted";
        } catch (const talvo::tls::TlsError& error) {
            // The message has to contain the path, so that whoever reads it can tell which file
            // was refused.
            EXPECT_NE(std::string(error.what()).find(path.toStdString()), std::string::npos)
                << error.what();
        }
        // Checked after each path: a refused file may replace neither the stored path nor the
        // certificate already loaded.
        EXPECT_EQ(talvo::tls::extraCaFile(), kept);
        EXPECT_EQ(talvo::tls::extraCaCertificates().size(), 1);
    }
}

}  // namespace
