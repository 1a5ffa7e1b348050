// The over-the-air update: the version check, and the procedure against an HTTPS fake server
// with a real installer command.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <optional>
#include <string>

#include "core/runtime/tls.h"
#include "core/update/file_io.h"
#include "core/update/ota_helper.h"
#include "core/version.h"
#include "support/fake_clock.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"
#include "unit/settings/settings_test_support.h"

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

// Lets queued work and late requests arrive.
void settle() {
    waitFor([] { return false; }, 300);
}

void openssl(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", args);
    ASSERT_TRUE(process.waitForFinished(60'000) && process.exitCode() == 0)
        << process.readAll().toStdString();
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
                        // What lies at the installer's path while the signature is unchecked.
                        m_finalPathUsedBeforeCheck =
                            m_finalPathUsedBeforeCheck || QFileInfo::exists(finalPath());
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
    QString finalPath() const { return m_updateDir + "/talvo.apk"; }
    SoftwareUpdate offered(const QString& version, const QString& query = {}) const {
        return offer(version, url() + query);
    }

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
    std::atomic<bool> m_finalPathUsedBeforeCheck{false};
    HttpsFakeServer m_server;
};

TEST_F(FileIOTest, AVerifiedPackageGoesToTheInstallerAsOneArgument) {
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::Installed);
    const QString package = finalPath();
    EXPECT_EQ(readAll(package), m_package);
    // The signature stays beside it, so that the installer can check the package again.
    EXPECT_EQ(readAll(package + ".sig"), m_signature);
    EXPECT_EQ(installedArguments(), (QStringList{"--quiet", package}));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("pwned")));
    EXPECT_FALSE(QFileInfo::exists("pwned2"));
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files),
              (QStringList{"talvo.apk", "talvo.apk.sig"}));
}

TEST_F(FileIOTest, UnverifiedBytesNeverLieAtTheInstallersPath) {
    // An earlier package is at the installer's path; the new one is fetched and checked under a
    // name of its own.
    ASSERT_TRUE(QDir().mkpath(m_updateDir));
    ASSERT_TRUE(writeAll(finalPath(), "an earlier package"));
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
    EXPECT_FALSE(m_finalPathUsedBeforeCheck);
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});

    m_signature = readAll(m_dir.filePath("package.sig"));
    EXPECT_EQ(run(io), FileIO::Outcome::Installed);
    EXPECT_FALSE(m_finalPathUsedBeforeCheck);
    EXPECT_EQ(readAll(finalPath()), m_package);
}

TEST_F(FileIOTest, APackageWithABadSignatureIsDeletedAndNotInstalled) {
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, APackageAlteredInTransitIsDeletedAndNotInstalled) {
    m_package[5] = 'q';
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, WithoutASignatureOrAKeyNothingIsInstalled) {
    {
        m_signatureStatus = 404;
        FileIO io(settings());
        EXPECT_EQ(run(io), FileIO::Outcome::SignatureMissing);
        EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});
    }
    {
        m_signatureStatus = 200;
        FileIO::Settings noKey = settings();
        noKey.publicKeyFile.clear();
        FileIO io(noKey);
        EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
        EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});
    }
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, AFailedDownloadRemovesTheEarlierPackageAndInstallsNothing) {
    ASSERT_TRUE(QDir().mkpath(m_updateDir));
    ASSERT_TRUE(writeAll(finalPath(), "an earlier package"));
    ASSERT_TRUE(writeAll(finalPath() + ".sig", "its signature"));

    m_packageStatus = 502;
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::DownloadFailed);
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files | QDir::Hidden), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, AnInstallerThatCannotStartOrFailsIsReported) {
    for (const QStringList& command :
         {QStringList{m_dir.filePath("no-such-installer")}, QStringList{"/bin/sh", "-c", "exit 3"},
          QStringList{"/bin/sh", "-c", "kill -9 $$"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        FileIO::Settings s = settings();
        s.installerCommand = command;
        FileIO io(s);
        EXPECT_EQ(run(io), FileIO::Outcome::InstallerFailed);
    }
}

TEST_F(FileIOTest, AnInstallerThatDoesNotFinishIsEnded) {
    FileIO::Settings s = settings();
    s.installerCommand = {"/bin/sh", "-c", "touch \"$0\"; exec sleep 600",
                          m_dir.filePath("started")};
    s.installerTimeoutMs = 1500;
    FileIO io(s);
    EXPECT_EQ(run(io), FileIO::Outcome::InstallerFailed);
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("started")));
    EXPECT_FALSE(io.isRunning());
}

TEST_F(FileIOTest, NoSecondProcedureWhileTheInstallerStillReadsThePackage) {
    // The installer reads the package twice with a pause between; a second offer in that pause
    // must neither download nor touch the file.
    FileIO::Settings s = settings();
    s.installerCommand = {"/bin/sh", "-c",
                          "cat \"$1\" > \"$0.first\"; touch \"$0.reading\"; sleep 2; "
                          "cat \"$1\" > \"$0.second\"",
                          m_dir.filePath("copy")};
    FileIO io(s);
    std::optional<FileIO::Outcome> first;
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { first = o; });
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(m_dir.filePath("copy.reading")); }, 30'000));
    const std::size_t requests = m_server.requestCount();

    std::optional<FileIO::Outcome> second;
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { second = o; });
    EXPECT_EQ(io.checkForUpdate(offered("99.0.1")), FileIO::Check::Busy);
    ASSERT_TRUE(waitFor([&] { return first && second; }, 30'000));
    EXPECT_EQ(*second, FileIO::Outcome::Busy);
    EXPECT_EQ(*first, FileIO::Outcome::Installed);
    EXPECT_EQ(m_server.requestCount(), requests);
    EXPECT_EQ(readAll(m_dir.filePath("copy.first")), m_package);
    EXPECT_EQ(readAll(m_dir.filePath("copy.second")), m_package);
}

TEST_F(FileIOTest, TheCheckDownloadsOnlyWhenAnotherVersionIsOffered) {
    FileIO io(settings());
    EXPECT_EQ(io.checkForUpdate(offered(FileIO::packageVersion())), FileIO::Check::NotOffered);
    EXPECT_EQ(io.checkForUpdate(std::nullopt), FileIO::Check::NotOffered);
    EXPECT_EQ(m_server.requestCount(), 0u);

    std::optional<FileIO::Outcome> outcome;
    QObject::connect(&io, &FileIO::procedureEnded, [&](FileIO::Outcome o) { outcome = o; });
    EXPECT_EQ(io.checkForUpdate(offered("99.0.0")), FileIO::Check::Started);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
    EXPECT_EQ(*outcome, FileIO::Outcome::Installed);
    EXPECT_EQ(m_server.requestCount(), 2u);
    EXPECT_EQ(installedArguments().value(1), finalPath());
}

// Offers that cannot be installed download nothing, and say so once per offered version.
TEST_F(FileIOTest, NothingIsDownloadedForAnUpdateThatCannotBeInstalled) {
    struct Case {
        const char* name;
        std::function<void(FileIO::Settings&)> change;
        const char* said;
    };
    const Case cases[] = {
        {"no key", [](FileIO::Settings& s) { s.publicKeyFile.clear(); }, "no publisher key"},
        {"key not there",
         [this](FileIO::Settings& s) { s.publicKeyFile = m_dir.filePath("nokey"); },
         "no publisher key"},
        {"no installer", [](FileIO::Settings& s) { s.installerCommand.clear(); }, "no installer"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FileIO::Settings s = settings();
        k.change(s);
        FileIO io(s);
        MessageCapture log;
        for (int cycle = 0; cycle < 3; ++cycle) {
            EXPECT_EQ(io.checkForUpdate(offered("99.0.0")), FileIO::Check::CannotInstall);
        }
        EXPECT_EQ(io.checkForUpdate(offered("99.0.1")), FileIO::Check::CannotInstall);
        settle();
        EXPECT_EQ(m_server.requestCount(), 0u);
        EXPECT_EQ(log.lines().filter("cannot be installed").size(), 2)
            << log.joined().toStdString();
        EXPECT_EQ(log.lines().filter(k.said).size(), 2);
        EXPECT_EQ(log.lines().filter("update 99.0.0 offered").size(), 1);
    }
}

TEST_F(FileIOTest, AVersionThatWasRolledBackIsNeverDownloadedAgain) {
    FileIO::Settings s = settings();
    s.failedVersionsFile = m_dir.filePath("failed-versions");
    ASSERT_TRUE(writeAll(s.failedVersionsFile, "0.9.0\n99.0.0\n"));
    FileIO io(s);
    MessageCapture log;
    EXPECT_EQ(io.checkForUpdate(offered("99.0.0")), FileIO::Check::RolledBack);
    EXPECT_EQ(io.checkForUpdate(offered("99.0.0")), FileIO::Check::RolledBack);
    settle();
    EXPECT_EQ(m_server.requestCount(), 0u);
    // Said once, with the version that actually runs.
    ASSERT_EQ(log.lines().filter("rolled back").size(), 1) << log.joined().toStdString();
    EXPECT_TRUE(
        log.lines()
            .filter("rolled back")
            .first()
            .contains("update 99.0.0 offered, but it failed on this device and was rolled back"));
    EXPECT_TRUE(
        log.lines().filter("rolled back").first().endsWith("running " + FileIO::packageVersion()));

    // Another version is tried.
    std::optional<FileIO::Outcome> outcome;
    QObject::connect(&io, &FileIO::procedureEnded, [&](FileIO::Outcome o) { outcome = o; });
    EXPECT_EQ(io.checkForUpdate(offered("99.0.1")), FileIO::Check::Started);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
}

// A version and address whose procedure ended are tried again only after 24 hours, or at once
// when another version or address is offered.
TEST_F(FileIOTest, AFailedOfferIsTriedAgainAfterADayOrWhenAnotherIsOffered) {
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    FakeClock clock;
    FileIO::Settings s = settings();
    s.clock = &clock;
    FileIO io(s);
    std::vector<FileIO::Outcome> outcomes;
    QObject::connect(&io, &FileIO::procedureEnded,
                     [&](FileIO::Outcome o) { outcomes.push_back(o); });
    const auto runCheck = [&](const SoftwareUpdate& offer) {
        const std::size_t before = outcomes.size();
        const FileIO::Check check = io.checkForUpdate(offer);
        if (check == FileIO::Check::Started) {
            EXPECT_TRUE(waitFor([&] { return outcomes.size() > before; }, 30'000));
        }
        return check;
    };

    EXPECT_EQ(runCheck(offered("99.0.0", "?sig=a")), FileIO::Check::Started);
    EXPECT_EQ(outcomes.back(), FileIO::Outcome::SignatureInvalid);
    const std::size_t requests = m_server.requestCount();
    // A signed address changes its query with every page: it is the same package.
    clock.advanceMs(23LL * 3600 * 1000);
    EXPECT_EQ(runCheck(offered("99.0.0", "?sig=b")), FileIO::Check::TriedRecently);
    EXPECT_EQ(m_server.requestCount(), requests);

    clock.advanceMs(3600LL * 1000);
    EXPECT_EQ(runCheck(offered("99.0.0", "?sig=c")), FileIO::Check::Started);
    EXPECT_EQ(m_server.requestCount(), requests * 2);

    EXPECT_EQ(runCheck(offered("99.0.1")), FileIO::Check::Started);
    EXPECT_EQ(runCheck(offer("99.0.1", m_server.url("/files/other.bin").toString())),
              FileIO::Check::Started);
    EXPECT_EQ(runCheck(offered("99.0.0")), FileIO::Check::Started);
    EXPECT_EQ(runCheck(offered("99.0.0")), FileIO::Check::TriedRecently);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST(OTAHelperTest, OnlyTheInstallMethodWithAPathAndACommandIsCarriedOut) {
    qtApp();
    const auto call = [](const QStringList& command, const QString& method,
                         const QVariantMap& arguments) {
        OTAHelper helper(command);
        std::optional<QString> error;
        helper.invokeMethod(method, arguments, [&](const QString& e) { error = e; });
        EXPECT_FALSE(error.has_value());  // never from inside the call
        EXPECT_TRUE(waitFor([&] { return error.has_value(); }, 10'000));
        return error.value_or("no answer");
    };
    EXPECT_NE(call({"/bin/true"}, "uninstall", {{"path", "/x"}}), "");
    EXPECT_NE(call({"/bin/true"}, "install", {}), "");
    EXPECT_NE(call({}, "install", {{"path", "/x"}}), "");
    EXPECT_EQ(call({"/bin/true"}, "install", {{"path", "/x"}}), "");
    EXPECT_STREQ(OTAHelper::kChannel, "OverTheAirUpdated");
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
