// The over-the-air update: the version check, and the procedure against an HTTPS fake server
// with a real installer command.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "core/runtime/tls.h"
#include "core/update/file_io.h"
#include "core/update/ota_helper.h"
#include "core/version.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

SoftwareUpdate offer(std::optional<QString> version, std::optional<QString> filePath) {
    return SoftwareUpdate(
        SoftwareUpdate::Fields{.filePath = std::move(filePath), .version = std::move(version)});
}

struct OfferCase {
    const char* name;
    std::optional<SoftwareUpdate> update;
    QString running;
    bool offered;
};

void PrintTo(const OfferCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateOfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(UpdateOfferTest, ComparesTheVersionsAsPlainText) {
    EXPECT_EQ(FileIO::isUpdateOffered(GetParam().update, GetParam().running), GetParam().offered);
}

const QString kPackageUrl = "https://h/files/p.bin";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateOfferTest,
    ::testing::Values(OfferCase{"same_version", offer("1.0.10", kPackageUrl), "1.0.10", false},
                      OfferCase{"text_differs", offer("1.0.1", kPackageUrl), "1.0.10", true},
                      OfferCase{"older_differs_too", offer("0.9", kPackageUrl), "1.0", true},
                      OfferCase{"no_version", offer(std::nullopt, kPackageUrl), "1.0", true},
                      OfferCase{"no_address", offer("2.0", std::nullopt), "1.0", false},
                      OfferCase{"empty_address", offer("2.0", QString()), "1.0", false},
                      OfferCase{"no_record", std::nullopt, "1.0", false}),
    [](const ::testing::TestParamInfo<OfferCase>& param) { return std::string(param.param.name); });

TEST(UpdateVersionTest, TheRunningVersionIsThePlainVersionText) {
    // With the build number attached, the version offered for this very release would always
    // differ and the release would be installed again after every fetch.
    EXPECT_EQ(FileIO::packageVersion(), QString::fromLatin1(version::kVersion));
    EXPECT_FALSE(FileIO::isUpdateOffered(offer(FileIO::packageVersion(), kPackageUrl)));
    EXPECT_TRUE(FileIO::isUpdateOffered(offer(
        FileIO::packageVersion() + "+" + QString::fromLatin1(version::kBuildNumber), kPackageUrl)));
}

TEST(UpdateVersionTest, TheSignatureLiesNextToThePackage) {
    EXPECT_EQ(FileIO::signatureUrl(QUrl("https://h:8443/files/talvo-update.bin")),
              QUrl("https://h:8443/files/talvo-update.bin.sig"));
    EXPECT_EQ(FileIO::signatureUrl(QUrl("https://h/files/a.bin?X-Sig=1&e=2")),
              QUrl("https://h/files/a.bin.sig?X-Sig=1&e=2"));
}

void openssl(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", args);
    ASSERT_TRUE(process.waitForFinished(60'000) && process.exitCode() == 0)
        << process.readAll().toStdString();
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FileIOTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        tls::setExtraCaFile(TestCa::shared().caFile());
        // A folder name a shell would act on: the installer must get it as one plain argument.
        m_updateDir = m_dir.filePath("up date; touch 'pwned' $(touch pwned2)");
        m_package = QByteArray(700'000, 'p') + "end";
        QFile package(m_dir.filePath("package.bin"));
        ASSERT_TRUE(package.open(QIODevice::WriteOnly));
        package.write(m_package);
        package.close();
        openssl({"genpkey", "-algorithm", "ed25519", "-out", m_dir.filePath("key.pem")});
        openssl({"pkey", "-in", m_dir.filePath("key.pem"), "-pubout", "-out",
                 m_dir.filePath("key.pub")});
        openssl({"pkeyutl", "-sign", "-inkey", m_dir.filePath("key.pem"), "-rawin", "-in",
                 m_dir.filePath("package.bin"), "-out", m_dir.filePath("package.sig")});
        m_signature = readAll(m_dir.filePath("package.sig"));
        ASSERT_EQ(m_signature.size(), 64);

        m_server.on("GET", "/files/talvo-update.bin",
                    [this](const httplib::Request&, httplib::Response& r) {
                        r.status = m_packageStatus;
                        r.set_content(m_package.toStdString(), "application/octet-stream");
                    });
        m_server.on("GET", "/files/talvo-update.bin.sig",
                    [this](const httplib::Request&, httplib::Response& r) {
                        r.status = m_signatureStatus;
                        r.set_content(m_signature.toStdString(), "application/octet-stream");
                    });
        m_server.start();
    }
    void TearDown() override {
        m_server.stop();
        tls::setExtraCaFile(QString());
    }

    FileIO::Settings settings() const {
        FileIO::Settings s;
        s.publicKeyFile = m_dir.filePath("key.pub");
        // The installer records the arguments it was given, one per line, in a file written aside
        // and renamed, so that it is whole the moment it exists.
        s.installerCommand = {"/bin/sh", "-c",
                              "printf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0\"",
                              m_dir.filePath("installed.txt"), "--quiet"};
        s.updateDir = m_updateDir;
        return s;
    }

    QString url() const { return m_server.url("/files/talvo-update.bin").toString(); }

    FileIO::Outcome run(FileIO& io) {
        std::optional<FileIO::Outcome> outcome;
        io.runInstallProcedure(url(), [&](FileIO::Outcome o) { outcome = o; });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
        return outcome.value_or(FileIO::Outcome::Busy);
    }

    QStringList installedArguments() {
        waitFor([&] { return QFileInfo::exists(m_dir.filePath("installed.txt")); }, 10'000);
        return QString::fromUtf8(readAll(m_dir.filePath("installed.txt")))
            .split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    QString m_updateDir;
    QByteArray m_package;
    QByteArray m_signature;
    int m_packageStatus = 200;
    int m_signatureStatus = 200;
    HttpsFakeServer m_server;
};

TEST_F(FileIOTest, AVerifiedPackageGoesToTheInstallerAsOneArgument) {
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::Installed);
    const QString package = m_updateDir + "/talvo.apk";
    EXPECT_EQ(readAll(package), m_package);
    EXPECT_EQ(installedArguments(), (QStringList{"--quiet", package}));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("pwned")));
    EXPECT_FALSE(QFileInfo::exists("pwned2"));
    EXPECT_FALSE(QFileInfo::exists(package + ".part"));
    EXPECT_FALSE(QFileInfo::exists(package + ".sig"));
}

TEST_F(FileIOTest, APackageWithABadSignatureIsDeletedAndNotInstalled) {
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
    EXPECT_FALSE(QFileInfo::exists(m_updateDir + "/talvo.apk"));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, APackageAlteredInTransitIsDeletedAndNotInstalled) {
    m_package[5] = 'q';
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
    EXPECT_FALSE(QFileInfo::exists(m_updateDir + "/talvo.apk"));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, WithoutASignatureOrAKeyNothingIsInstalled) {
    {
        m_signatureStatus = 404;
        FileIO io(settings());
        EXPECT_EQ(run(io), FileIO::Outcome::SignatureMissing);
        EXPECT_FALSE(QFileInfo::exists(m_updateDir + "/talvo.apk"));
    }
    {
        m_signatureStatus = 200;
        FileIO::Settings noKey = settings();
        noKey.publicKeyFile.clear();
        FileIO io(noKey);
        EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
        EXPECT_FALSE(QFileInfo::exists(m_updateDir + "/talvo.apk"));
    }
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, AFailedDownloadRemovesTheEarlierPackageAndInstallsNothing) {
    ASSERT_TRUE(QDir().mkpath(m_updateDir));
    QFile earlier(m_updateDir + "/talvo.apk");
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier package");
    earlier.close();

    m_packageStatus = 502;
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::DownloadFailed);
    EXPECT_FALSE(QFileInfo::exists(m_updateDir + "/talvo.apk"));
    EXPECT_FALSE(QFileInfo::exists(m_updateDir + "/talvo.apk.part"));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, AnInstallerThatCannotStartIsReported) {
    FileIO::Settings s = settings();
    s.installerCommand = {m_dir.filePath("no-such-installer")};
    FileIO io(s);
    EXPECT_EQ(run(io), FileIO::Outcome::InstallerFailed);
}

TEST_F(FileIOTest, ASecondProcedureWhileOneRunsDoesNothing) {
    FileIO io(settings());
    std::optional<FileIO::Outcome> first;
    std::optional<FileIO::Outcome> second;
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { first = o; });
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { second = o; });
    ASSERT_TRUE(waitFor([&] { return first && second; }, 30'000));
    EXPECT_EQ(*second, FileIO::Outcome::Busy);
    EXPECT_EQ(*first, FileIO::Outcome::Installed);
    EXPECT_EQ(m_server.requestCount(), 2u);  // one package and one signature
}

TEST_F(FileIOTest, TheCheckDownloadsOnlyWhenAnotherVersionIsOffered) {
    FileIO io(settings());
    bool done = false;
    io.checkForUpdate(offer(FileIO::packageVersion(), url()), [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(m_server.requestCount(), 0u);

    done = false;
    io.checkForUpdate(offer("99.0.0", url()), [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 30'000));
    EXPECT_EQ(m_server.requestCount(), 2u);
    EXPECT_EQ(installedArguments().value(1), m_updateDir + "/talvo.apk");
}

TEST(OTAHelperTest, OnlyTheInstallMethodWithAPathAndACommandIsCarriedOut) {
    QString error;
    EXPECT_FALSE(OTAHelper({"/bin/true"}).invokeMethod("uninstall", {{"path", "/x"}}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(OTAHelper({"/bin/true"}).invokeMethod("install", {}, &error));
    EXPECT_FALSE(OTAHelper({}).installOTA("/x"));
    EXPECT_TRUE(OTAHelper({"/bin/true"}).installOTA("/x"));
    EXPECT_STREQ(OTAHelper::kChannel, "OverTheAirUpdated");
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
