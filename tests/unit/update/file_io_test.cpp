// The over-the-air update: the version check, and the procedure against an HTTPS fake server
// with a real installer command.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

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

// Follows FileIO from deciding on an offered version to the end of the installer, with real
// Ed25519 signatures and shell commands as installers. checkForUpdate() decides whether to start;
// the procedure then fetches the package, fetches and checks its signature, puts the package at
// its final path and runs the command. The outcome comes later, through a callback or
// procedureEnded, so tests turn the event loop with waitFor. The fixture's members decide what the
// server sends and must be set before a run starts. A last test covers OTAHelper, which takes a
// method call and answers with an error text.
SoftwareUpdate offer(std::optional<QString> version, std::optional<QString> filePath) {
    return SoftwareUpdate(
        SoftwareUpdate::Fields{.filePath = std::move(filePath), .version = std::move(version)});
}

// An empty update means that there is no record at all, which is a different case from a record
// without a version or an address.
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

TEST_P(UpdateOfferTest, OffersAnotherVersionThanTheRunningOne) {
    EXPECT_EQ(FileIO::isUpdateOffered(GetParam().update, GetParam().running), GetParam().offered);
}

const QString kPackageUrl = "https://h/files/p.bin";

// An address is required, while a missing or empty version counts as different from the running
// one. Texts that are valid versions are compared as versions, so "1.0.010" equals "1.0.10";
// others, such as "1.0 beta", are compared as plain text. A lower version is offered here as well,
// since refusing it is left to checkForUpdate().
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateOfferTest,
    ::testing::Values(
        OfferCase{"same_version", offer("1.0.10", kPackageUrl), "1.0.10", false},
        OfferCase{"text_differs", offer("1.0.1", kPackageUrl), "1.0.10", true},
        OfferCase{"older_differs_too", offer("0.9", kPackageUrl), "1.0", true},
        // One version, written in another way: installing it would change nothing.
        OfferCase{"same_with_epoch_and_revision", offer("0:1.0.10-0", kPackageUrl), "1.0.10",
                  false},
        OfferCase{"same_with_leading_zero", offer("1.0.010", kPackageUrl), "1.0.10", false},
        OfferCase{"prerelease_differs", offer("1.0.10~rc1", kPackageUrl), "1.0.10", true},
        OfferCase{"no_version_text_differs", offer("1.0 beta", kPackageUrl), "1.0", true},
        OfferCase{"no_version_text_same", offer("1.0 beta", kPackageUrl), "1.0 beta", false},
        OfferCase{"empty_version", offer(QString(), kPackageUrl), "1.0", true},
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
    // The suffix belongs to the path and the query is kept behind it. Appending it to the whole
    // address would change the last parameter to "e=2.sig" and ask for the package again.
    EXPECT_EQ(FileIO::signatureUrl(QUrl("https://h/files/a.bin?X-Sig=1&e=2")),
              QUrl("https://h/files/a.bin.sig?X-Sig=1&e=2"));
}

// Lets queued work and late requests arrive.
void settle() {
    // The condition never holds, so the full time passes while events are handled. Tests that
    // expect no request need this before they count, or a late one would go unnoticed.
    waitFor([] { return false; }, 300);
}

// The arguments go to the program as a list, without a shell. Error output is merged in so that a
// failure shows openssl's own message. A failed ASSERT leaves only this helper, and SetUp goes on
// to its next step.
void openssl(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", args);
    ASSERT_TRUE(process.waitForFinished(60'000) && process.exitCode() == 0)
        << process.readAll().toStdString();
}

// The server's handlers read the members when a request comes in, so a test can change the
// package, the signature or a status between two runs. SetUp makes a new key pair and signature
// for each test, so nothing signed in one test is valid in another.
class FileIOTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        tls::setExtraCaFile(TestCa::shared().caFile());
        // A folder name a shell would act on: the installer must get it as one plain argument.
        m_updateDir = m_dir.filePath("up date; touch 'pwned' $(touch pwned2)");
        // The package has 700'003 bytes, so the chunked answer needs several pieces and a package
        // cut short differs in size from the full one.
        m_package = QByteArray(700'000, 'p') + "end";
        QFile package(m_dir.filePath("package.bin"));
        ASSERT_TRUE(package.open(QIODevice::WriteOnly));
        package.write(m_package);
        package.close();
        openssl({"genpkey", "-algorithm", "ed25519", "-out", m_dir.filePath("key.pem")});
        openssl({"pkey", "-in", m_dir.filePath("key.pem"), "-pubout", "-out",
                 m_dir.filePath("key.pub")});
        // With -rawin openssl takes the file itself as the message; Ed25519 signs the whole
        // message and not a digest made beforehand.
        openssl({"pkeyutl", "-sign", "-inkey", m_dir.filePath("key.pem"), "-rawin", "-in",
                 m_dir.filePath("package.bin"), "-out", m_dir.filePath("package.sig")});
        m_signature = readAll(m_dir.filePath("package.sig"));
        // An Ed25519 signature has 64 bytes, so this also stops the test when one of the openssl
        // calls above has failed.
        ASSERT_EQ(m_signature.size(), 64);

        m_server.on(
            "GET", "/files/talvo-update.bin",
            [this](const httplib::Request&, httplib::Response& r) {
                r.status = m_packageStatus;
                if (!m_packageChunked) {
                    r.set_content(m_package.toStdString(), "application/octet-stream");
                    return;
                }
                // No announced length: only the bound on the body can cut it.
                r.set_chunked_content_provider(
                    "application/octet-stream",
                    [body = m_package.toStdString()](std::size_t offset, httplib::DataSink& sink) {
                        // httplib calls the provider again with the number of bytes sent so far,
                        // until done() is called. With pieces of 65'536 bytes the package takes
                        // eleven calls, the last one sending 700'003 - 655'360 = 44'643 bytes.
                        if (offset >= body.size()) {
                            sink.done();
                            return true;
                        }
                        const std::size_t n =
                            std::min<std::size_t>(64 * 1024, body.size() - offset);
                        return sink.write(body.data() + offset, n);
                    });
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
        // The extra authority is a setting of the whole process, so without this the tests that
        // run later would go on trusting it.
        tls::setExtraCaFile(QString());
    }

    // Each call returns a new copy, which a test may change before it builds a FileIO from it.
    // After "sh -c script" the next argument becomes $0 and the others become $@. Here $0 is the
    // path of installed.txt, so the record holds just "--quiet" and the package path that the
    // updater appends.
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
    // The query changes the address but not the file that the server sends, which is how the retry
    // tests imitate an address signed anew.
    SoftwareUpdate offered(const QString& version, const QString& query = {}) const {
        return offer(version, url() + query);
    }

    // The update check; a procedure it starts is awaited.
    FileIO::Check runCheck(FileIO& io, const SoftwareUpdate& update) {
        std::optional<FileIO::Outcome> outcome;
        // The connection is made before the check so that no signal can be missed.
        const QMetaObject::Connection connection =
            QObject::connect(&io, &FileIO::procedureEnded, [&](FileIO::Outcome o) { outcome = o; });
        const FileIO::Check check = io.checkForUpdate(update);
        // Only a started procedure emits the signal; for any other answer the wait would run into
        // its time limit. m_lastOutcome then keeps the value of the run before.
        if (check == FileIO::Check::Started) {
            EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
            m_lastOutcome = outcome;
        }
        // The slot refers to the local outcome, so it must be gone before this function returns,
        // as the same FileIO is used for further checks.
        QObject::disconnect(connection);
        return check;
    }

    FileIO::Outcome run(FileIO& io) {
        std::optional<FileIO::Outcome> outcome;
        io.runInstallProcedure(url(), [&](FileIO::Outcome o) { outcome = o; });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
        // Busy stands for a run that never ended. No caller of run() expects it, so a timeout
        // fails the caller's comparison as well.
        return outcome.value_or(FileIO::Outcome::Busy);
    }

    QStringList installedArguments() {
        // If the file never appears, the list comes out empty and value(1) on it gives an empty
        // text, which matches no package path.
        waitFor([&] { return QFileInfo::exists(m_dir.filePath("installed.txt")); }, 10'000);
        return QString::fromUtf8(readAll(m_dir.filePath("installed.txt")))
            .split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    QString m_updateDir;
    QByteArray m_package;
    QByteArray m_signature;
    int m_packageStatus = 200;
    bool m_packageChunked = false;
    std::optional<FileIO::Outcome> m_lastOutcome;
    int m_signatureStatus = 200;
    // Set on the server's thread and read by the test. Once true it stays true, so one early use
    // of the path is enough to fail.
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
    // The folder name holds a space, quotes, a semicolon and a command substitution, yet the path
    // arrives as one unchanged argument.
    EXPECT_EQ(installedArguments(), (QStringList{"--quiet", package}));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("pwned")));
    EXPECT_FALSE(QFileInfo::exists("pwned2"));
    // The exact list also shows that no temporary file stays behind in the folder.
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files),
              (QStringList{"talvo.apk", "talvo.apk.sig"}));
}

TEST_F(FileIOTest, UnverifiedBytesNeverLieAtTheInstallersPath) {
    // An earlier package is at the installer's path; the new one is fetched and checked under a
    // name of its own.
    ASSERT_TRUE(QDir().mkpath(m_updateDir));
    ASSERT_TRUE(writeAll(finalPath(), "an earlier package"));
    // Flipping one bit keeps the length at 64 bytes, so the rejection has to come from checking
    // the signature and not from its size.
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
    EXPECT_FALSE(m_finalPathUsedBeforeCheck);
    // The earlier package is gone too: after a failed run the folder is empty, and nothing is left
    // for an installer to pick up.
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});

    // With the right signature back in place the same FileIO succeeds, so a failed run does not
    // block the next one.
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
    // m_signature was made in SetUp over the unchanged bytes, so it no longer fits what the server
    // sends. The size stays the same.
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
        // A signature that cannot be fetched has an outcome of its own, apart from one that was
        // fetched and does not fit.
        EXPECT_EQ(run(io), FileIO::Outcome::SignatureMissing);
        EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});
    }
    {
        m_signatureStatus = 200;
        FileIO::Settings noKey = settings();
        noKey.publicKeyFile.clear();
        FileIO io(noKey);
        // Called directly, the procedure reports a missing key as SignatureInvalid.
        // checkForUpdate() answers CannotInstall for such settings before anything is downloaded.
        EXPECT_EQ(run(io), FileIO::Outcome::SignatureInvalid);
        EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files), QStringList{});
    }
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, AFailedDownloadRemovesTheEarlierPackageAndInstallsNothing) {
    ASSERT_TRUE(QDir().mkpath(m_updateDir));
    ASSERT_TRUE(writeAll(finalPath(), "an earlier package"));
    // The signature kept from the earlier install has to go together with its package.
    ASSERT_TRUE(writeAll(finalPath() + ".sig", "its signature"));

    m_packageStatus = 502;
    FileIO io(settings());
    EXPECT_EQ(run(io), FileIO::Outcome::DownloadFailed);
    // Hidden files are listed as well, so a partial download under a dotted name would show up
    // here.
    EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files | QDir::Hidden), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(FileIOTest, AnInstallerThatCannotStartOrFailsIsReported) {
    // The three commands fail in different ways: the program does not exist, it exits with code 3,
    // or it is ended by a signal. In the last one $$ is the shell's own process id, so there is no
    // normal exit code to go by.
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
    // exec replaces the shell with sleep, so ending the installer process ends the sleep itself
    // and leaves no child running for ten minutes. Here $0 is the path of the marker file.
    s.installerCommand = {"/bin/sh", "-c", "touch \"$0\"; exec sleep 600",
                          m_dir.filePath("started")};
    s.installerTimeoutMs = 1500;
    FileIO io(s);
    EXPECT_EQ(run(io), FileIO::Outcome::InstallerFailed);
    // The marker shows that the command did start, so the failure comes from the time limit and
    // not from a failed start.
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("started")));
    EXPECT_FALSE(io.isRunning());
}

TEST_F(FileIOTest, NoSecondProcedureWhileTheInstallerStillReadsThePackage) {
    // The installer reads the package twice with a pause between; a second offer in that pause
    // must neither download nor touch the file.
    FileIO::Settings s = settings();
    // $0 is the prefix of the copies and $1 the package. The marker "copy.reading" is written
    // after the first read, so once it exists the installer is in its two-second pause or beyond.
    s.installerCommand = {"/bin/sh", "-c",
                          "cat \"$1\" > \"$0.first\"; touch \"$0.reading\"; sleep 2; "
                          "cat \"$1\" > \"$0.second\"",
                          m_dir.filePath("copy")};
    FileIO io(s);
    std::optional<FileIO::Outcome> first;
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { first = o; });
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(m_dir.filePath("copy.reading")); }, 30'000));
    // By now the package and its signature have been fetched. An unchanged count at the end
    // therefore means that neither of the two further attempts sent a request.
    const std::size_t requests = m_server.requestCount();

    std::optional<FileIO::Outcome> second;
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { second = o; });
    // The direct call hears Busy through its callback, while the check returns it at once.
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
    EXPECT_EQ(io.checkForUpdate(offered("0:" + FileIO::packageVersion())),
              FileIO::Check::NotOffered);
    EXPECT_EQ(io.checkForUpdate(std::nullopt), FileIO::Check::NotOffered);
    // The count is taken before the accepted offer below, which would otherwise hide a request
    // made by a refused one.
    EXPECT_EQ(m_server.requestCount(), 0u);

    std::optional<FileIO::Outcome> outcome;
    QObject::connect(&io, &FileIO::procedureEnded, [&](FileIO::Outcome o) { outcome = o; });
    EXPECT_EQ(io.checkForUpdate(offered("99.0.0")), FileIO::Check::Started);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
    EXPECT_EQ(*outcome, FileIO::Outcome::Installed);
    // One request for the package and one for its signature.
    EXPECT_EQ(m_server.requestCount(), 2u);
    EXPECT_EQ(installedArguments().value(1), finalPath());
}

// Offers that cannot be installed download nothing, and say so once per offered version.
TEST_F(FileIOTest, NothingIsDownloadedForAnUpdateThatCannotBeInstalled) {
    // change breaks one setting, and said is the reason that the log has to give for it.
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
        // Three checks for 99.0.0 log one line together and the check for 99.0.1 logs another,
        // hence the two lines expected below. Without that memory each fetch would repeat the
        // message.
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
    // The file holds one version per line. The offered one stands second, so reading just the
    // first line would not find it.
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
    // A version that is not in the list starts as usual, so the file blocks single versions and
    // not updates as a whole.
    EXPECT_EQ(io.checkForUpdate(offered("99.0.1")), FileIO::Check::Started);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
}

// A version and address whose procedure ended are tried again only after 24 hours, or at once
// when another version or address is offered.
TEST_F(FileIOTest, AFailedOfferIsTriedAgainAfterADayOrWhenAnotherIsOffered) {
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    FakeClock clock;
    FileIO::Settings s = settings();
    // The clock is passed as a plain pointer, so it is declared before the FileIO that uses it and
    // outlives it.
    s.clock = &clock;
    FileIO io(s);

    EXPECT_EQ(runCheck(io, offered("99.0.0", "?sig=a")), FileIO::Check::Started);
    EXPECT_EQ(m_lastOutcome, FileIO::Outcome::SignatureInvalid);
    const std::size_t requests = m_server.requestCount();
    // A signed address changes its query with every page: it is the same package.
    clock.advanceMs(23LL * 3600 * 1000);
    // The query is ignored when addresses are compared. If it counted, each newly signed address
    // would look like another offer and start the download again.
    EXPECT_EQ(runCheck(io, offered("99.0.0", "?sig=b")), FileIO::Check::TriedRecently);
    EXPECT_EQ(m_server.requestCount(), requests);

    clock.advanceMs(3600LL * 1000);
    // 23 + 1 hours make exactly 24, and that is already enough for another try.
    EXPECT_EQ(runCheck(io, offered("99.0.0", "?sig=c")), FileIO::Check::Started);
    // Each try costs two requests, package and signature, so the second full try doubles the
    // count.
    EXPECT_EQ(m_server.requestCount(), requests * 2);

    EXPECT_EQ(runCheck(io, offered("99.0.1")), FileIO::Check::Started);
    // The version is the same but the path differs, and that alone makes it another offer. The
    // fixture registers no handler for this path; the check must start all the same.
    EXPECT_EQ(runCheck(io, offer("99.0.1", m_server.url("/files/other.bin").toString())),
              FileIO::Check::Started);
    // 99.0.0 failed shortly before, yet it starts again because only the last ended offer is
    // remembered and two others have ended since. Right after this run it is the last one, and the
    // next check is held back.
    EXPECT_EQ(runCheck(io, offered("99.0.0")), FileIO::Check::Started);
    EXPECT_EQ(runCheck(io, offered("99.0.0")), FileIO::Check::TriedRecently);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

// A lower version than the running one could bring back a signed release with known holes.
TEST_F(FileIOTest, AnOlderVersionIsNotDownloadedUnlessDowngradesAreAllowed) {
    const QString running = FileIO::packageVersion();
    // A tilde sorts before the end of the text, so each of these is lower than the running
    // version. With 1.2.3 running they would be "1.2.3~rc1", "0~" and "1.0~".
    const QString older[] = {running + "~rc1", "0~", running.section('.', 0, 0) + ".0~"};
    {
        FileIO io(settings());
        MessageCapture log;
        for (int cycle = 0; cycle < 3; ++cycle) {
            for (const QString& version : older) {
                SCOPED_TRACE(version.toStdString());
                EXPECT_EQ(io.checkForUpdate(offered(version)), FileIO::Check::Downgrade);
            }
        }
        settle();
        EXPECT_EQ(m_server.requestCount(), 0u);
        // Said once per offered version, with the version that runs.
        const QStringList said = log.lines().filter("older than the running");
        // Nine checks give three lines although the versions take turns, so it is not enough to
        // remember only the version reported last.
        EXPECT_EQ(said.size(), 3) << log.joined().toStdString();
        EXPECT_EQ(said.filter(QStringLiteral("update %1 offered, but it is older than the "
                                             "running %2: it is not downloaded")
                                  .arg(running + "~rc1", running))
                      .size(),
                  1);
        // The running version written another way is no downgrade, nor an update.
        EXPECT_EQ(io.checkForUpdate(offered("0:" + running + "-0")), FileIO::Check::NotOffered);
        // A higher one still goes through.
        EXPECT_EQ(runCheck(io, offered(running + ".1")), FileIO::Check::Started);
        EXPECT_EQ(m_lastOutcome, FileIO::Outcome::Installed);
    }
    // The record of the install above has to go, or installedArguments() would return at once with
    // the old path.
    ASSERT_TRUE(QFile::remove(m_dir.filePath("installed.txt")));
    FileIO::Settings allow = settings();
    allow.allowDowngrades = true;
    // A folder of its own starts without the package and the remembered offer of the block above.
    allow.updateDir = m_dir.filePath("allowed");
    FileIO io(allow);
    EXPECT_EQ(runCheck(io, offered("0~")), FileIO::Check::Started);
    EXPECT_EQ(m_lastOutcome, FileIO::Outcome::Installed);
    EXPECT_EQ(installedArguments().value(1), allow.updateDir + "/talvo.apk");
}

// A package larger than the bound is cut off whether or not its length is announced; one of
// exactly the bound is taken.
TEST_F(FileIOTest, APackageLargerThanTheBoundIsNotDownloaded) {
    struct Case {
        const char* name;
        qint64 maxBytes;
        bool chunked;
        FileIO::Outcome outcome;
    };
    // The bounds are taken from the package itself: size - 1 is the largest bound that still
    // refuses it, and size is the smallest that lets it through.
    const qint64 size = m_package.size();
    const Case cases[] = {
        {"announced length over the bound", size - 1, false, FileIO::Outcome::DownloadFailed},
        {"unannounced length over the bound", size - 1, true, FileIO::Outcome::DownloadFailed},
        {"announced length at the bound", size, false, FileIO::Outcome::Installed},
        {"unannounced length at the bound", size, true, FileIO::Outcome::Installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is not checked, because in the first round there is no such file yet.
        QFile::remove(m_dir.filePath("installed.txt"));
        // Clearing the requests makes the count below belong to this case alone.
        m_server.clearRequests();
        m_packageChunked = c.chunked;
        FileIO::Settings s = settings();
        s.maxPackageBytes = c.maxBytes;
        FileIO io(s);
        EXPECT_EQ(run(io), c.outcome);
        if (c.outcome == FileIO::Outcome::DownloadFailed) {
            EXPECT_EQ(m_server.requestCount(), 1u);  // no signature fetched either
            EXPECT_EQ(QDir(m_updateDir).entryList(QDir::Files | QDir::Hidden), QStringList{});
            // The folder beside the update folder must hold no cut-off download either. A folder
            // that does not exist gives an empty list as well, so both states pass.
            EXPECT_EQ(QDir(m_updateDir + ".partial").entryList(QDir::Files | QDir::Hidden),
                      QStringList{});
            EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
        } else {
            EXPECT_EQ(readAll(finalPath()), m_package);
        }
    }
}

// A check that blocks until it is let go (at most 10 s, so that a check run on the main thread
// fails the test rather than hanging it).
struct HeldVerifier {
    // The flags and the thread pointer are shared between the thread that runs the check and the
    // test, hence atomic.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    std::atomic<QThread*> thread{nullptr};

    // The verifier captures this object, so a HeldVerifier has to live until its check has
    // returned. Tests declare it before the FileIO for that reason.
    FileIO::Settings install(FileIO::Settings s) {
        s.verifier = [this](const QString& path, const QByteArray& signature, const QString& key) {
            thread = QThread::currentThread();
            entered = true;
            // 1000 turns of 10 ms make the limit of ten seconds.
            for (int i = 0; i < 1000 && !release; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The real check still runs after the wait, so the outcome depends on the actual
            // package and signature.
            PackageSignature::Outcome outcome = PackageSignature::verify(path, signature, key);
            left = true;
            return outcome;
        };
        return s;
    }
};

TEST_F(FileIOTest, TheSignatureIsCheckedOffTheMainThread) {
    HeldVerifier verifier;
    FileIO io(verifier.install(settings()));
    std::optional<FileIO::Outcome> outcome;
    io.runInstallProcedure(url(), [&](FileIO::Outcome o) { outcome = o; });
    ASSERT_TRUE(waitFor([&] { return verifier.entered.load(); }, 30'000));

    // The main thread goes on with its events while the check runs.
    bool ticked = false;
    // This timer fires only when the main thread's event loop turns. A check that blocked that
    // thread would keep it from firing.
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(waitFor([&] { return ticked; }, 5'000));
    // The check must still be held at this point, otherwise the tick would prove nothing about the
    // two running side by side.
    EXPECT_FALSE(verifier.left);
    EXPECT_NE(verifier.thread.load(), QThread::currentThread());
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(io.isRunning());
    EXPECT_EQ(io.checkForUpdate(offered("99.0.0")), FileIO::Check::Busy);

    verifier.release = true;
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30'000));
    EXPECT_EQ(*outcome, FileIO::Outcome::Installed);
    EXPECT_EQ(installedArguments().value(1), finalPath());
}

TEST_F(FileIOTest, AnUpdaterDestroyedDuringTheCheckIsNotCalledBack) {
    HeldVerifier verifier;
    // Held by pointer so that the test can destroy it in the middle of the check.
    auto io = std::make_unique<FileIO>(verifier.install(settings()));
    bool called = false;
    io->runInstallProcedure(url(), [&](FileIO::Outcome) { called = true; });
    QObject::connect(io.get(), &FileIO::procedureEnded, [&] { called = true; });
    ASSERT_TRUE(waitFor([&] { return verifier.entered.load(); }, 30'000));

    // The updater goes while its check is still held, and the check is let go only afterwards. It
    // therefore finishes with its owner already destroyed.
    io.reset();
    verifier.release = true;
    // Waiting for the check to end matters for the test too, since the check uses the local
    // verifier.
    ASSERT_TRUE(waitFor([&] { return verifier.left.load(); }, 30'000));
    // A callback queued by the finished check would be delivered during this time.
    settle();
    EXPECT_FALSE(called);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
    EXPECT_FALSE(QFileInfo::exists(finalPath()));

    // What it left behind does not stand in the way of the next one.
    FileIO next(settings());
    EXPECT_EQ(run(next), FileIO::Outcome::Installed);
    EXPECT_EQ(readAll(finalPath()), m_package);
}

// The memory of an ended offer outlives the process: a restart (a new monotonic clock, the wall
// clock going on) does not fetch the same failed package again within the day.
TEST_F(FileIOTest, ARestartedPlayerRemembersTheOfferThatFailed) {
    m_signature[10] = static_cast<char>(m_signature[10] ^ 0x01);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    // Each restart gets a new FakeClock, so its monotonic time starts afresh while its wall time
    // is the start plus the given offset.
    const auto restartAt = [&](std::int64_t afterMs) {
        return std::make_unique<FakeClock>(start.addMSecs(afterMs));
    };
    constexpr std::int64_t kHourMs = 3600LL * 1000;

    auto clock = restartAt(0);
    FileIO::Settings s = settings();
    s.clock = clock.get();
    {
        FileIO io(s);
        EXPECT_EQ(runCheck(io, offered("99.0.0", "?sig=a")), FileIO::Check::Started);
        EXPECT_EQ(m_lastOutcome, FileIO::Outcome::SignatureInvalid);
    }
    const QJsonObject kept =
        QJsonDocument::fromJson(readAll(m_updateDir + "/last-offer.json")).object();
    EXPECT_EQ(kept.value("version").toString(), "99.0.0");
    // The address is kept without its query, the same form in which offers are compared.
    EXPECT_EQ(kept.value("address").toString(), url());
    EXPECT_EQ(QDateTime::fromString(kept.value("endedAt").toString(), Qt::ISODateWithMs), start);
    const std::size_t requests = m_server.requestCount();

    clock = restartAt(23 * kHourMs);
    // Replacing the clock destroys the old one, so the settings need the new pointer. The FileIO
    // of each run lives in a block of its own and is gone before its clock is.
    s.clock = clock.get();
    {
        FileIO io(s);
        // 23 hours have passed by the wall clock, the only time that both runs have in common.
        EXPECT_EQ(runCheck(io, offered("99.0.0", "?sig=b")), FileIO::Check::TriedRecently);
        EXPECT_EQ(m_server.requestCount(), requests);
        // Within the same run, 24 hours of the monotonic clock let it through again.
        clock->advanceMs(kHourMs);
        // The remembered age carries over: 23 hours before this run and one hour within it make
        // 24.
        EXPECT_EQ(runCheck(io, offered("99.0.0", "?sig=c")), FileIO::Check::Started);
        EXPECT_EQ(m_server.requestCount(), requests * 2);
    }
    clock = restartAt(25 * kHourMs);
    s.clock = clock.get();
    {
        FileIO io(s);
        // The second try ended at 24 hours and replaced the remembered time, so at 25 hours the
        // offer is one hour old and not 25.
        EXPECT_EQ(runCheck(io, offered("99.0.0")), FileIO::Check::TriedRecently);
        EXPECT_EQ(runCheck(io, offered("99.0.1")), FileIO::Check::Started);
    }
    // The memory holds the last ended offer: 99.0.1, ended at 25 hours.
    clock = restartAt(48 * kHourMs);
    s.clock = clock.get();
    {
        FileIO io(s);
        // 48 - 25 = 23 hours since 99.0.1 ended, one short of the limit.
        EXPECT_EQ(runCheck(io, offered("99.0.1")), FileIO::Check::TriedRecently);
    }
    clock = restartAt(49 * kHourMs);
    s.clock = clock.get();
    FileIO io(s);
    // 49 - 25 = 24 hours, so the limit is reached exactly and the offer starts again.
    EXPECT_EQ(runCheck(io, offered("99.0.1")), FileIO::Check::Started);
}

// A memory that cannot be used is ignored with a log line; the offer is tried.
TEST_F(FileIOTest, AnUnusableMemoryOfTheLastOfferIsIgnored) {
    FakeClock clock(QDateTime::fromMSecsSinceEpoch(1'800'000'000'000));
    // Version and address are taken as JSON values, so a case can put a number or null where a
    // text is expected. A negative time lies before the clock's present and a positive one after
    // it.
    const auto memory = [&](const QJsonValue& version, const QJsonValue& address,
                            std::int64_t endedAfterMs) {
        return QJsonDocument(
                   QJsonObject{
                       {"version", version},
                       {"address", address},
                       {"endedAt",
                        clock.now().toUTC().addMSecs(endedAfterMs).toString(Qt::ISODateWithMs)},
                   })
            .toJson();
    };
    constexpr std::int64_t kHourMs = 3600LL * 1000;
    struct Case {
        const char* name;
        QByteArray text;  // empty: a folder stands at the file's place
        FileIO::Check check;
    };
    // A time slightly ahead is accepted, as after a small correction of the wall clock, but 25
    // hours ahead would hold the offer back beyond a day and is thrown out. In the "too large"
    // case the leading spaces are valid JSON, so only the size can be the reason to ignore it.
    const Case cases[] = {
        {"kept an hour ago", memory("99.0.0", url(), -kHourMs), FileIO::Check::TriedRecently},
        {"a little ahead", memory("99.0.0", url(), 2 * kHourMs), FileIO::Check::TriedRecently},
        {"more than a day ahead", memory("99.0.0", url(), 25 * kHourMs), FileIO::Check::Started},
        {"not JSON", "{\"version\": \"99.0.0\", ", FileIO::Check::Started},
        {"not an object", "[\"99.0.0\"]", FileIO::Check::Started},
        {"version not a text", memory(99, url(), -kHourMs), FileIO::Check::Started},
        {"no address", memory("99.0.0", QJsonValue(), -kHourMs), FileIO::Check::Started},
        {"time not a time",
         QJsonDocument(QJsonObject{{"version", "99.0.0"}, {"address", url()}, {"endedAt", "soon"}})
             .toJson(),
         FileIO::Check::Started},
        {"too large", QByteArray(100'000, ' ') + memory("99.0.0", url(), -kHourMs),
         FileIO::Check::Started},
        {"unreadable", QByteArray(), FileIO::Check::Started},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileIO::Settings s = settings();
        s.clock = &clock;
        // Each case has its own folder, otherwise the offer remembered by one case would decide
        // the next.
        s.updateDir = m_dir.filePath(QStringLiteral("case%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(s.updateDir));
        const QString file = s.updateDir + "/last-offer.json";
        if (c.text.isEmpty()) {
            // A folder cannot be opened as a file by any user, while a file without read
            // permission would still be readable for root.
            ASSERT_TRUE(QDir().mkpath(file));
        } else {
            ASSERT_TRUE(writeAll(file, c.text));
        }
        // The log is captured before the FileIO is built, and its lines are counted before the
        // first check, so the memory must be read during construction.
        MessageCapture log;
        FileIO io(s);
        const bool ignored = c.check == FileIO::Check::Started;
        EXPECT_EQ(log.lines().filter("last update offer").size(), ignored ? 1 : 0)
            << log.joined().toStdString();
        EXPECT_EQ(runCheck(io, offered("99.0.0")), c.check);
        if (ignored) {
            // Ignoring the memory must not spoil the run itself: the offer is carried through to
            // the installer.
            EXPECT_EQ(m_lastOutcome, FileIO::Outcome::Installed);
        }
    }
}

TEST(OTAHelperTest, OnlyTheInstallMethodWithAPathAndACommandIsCarriedOut) {
    qtApp();
    // Makes a new helper for each call and returns the error text it reports, where an empty text
    // means success. Without an answer the EXPECT inside fails, and "no answer" keeps the result
    // from looking like a success.
    const auto call = [](const QStringList& command, const QString& method,
                         const QVariantMap& arguments) {
        OTAHelper helper(command);
        std::optional<QString> error;
        helper.invokeMethod(method, arguments, [&](const QString& e) { error = e; });
        EXPECT_FALSE(error.has_value());  // never from inside the call
        EXPECT_TRUE(waitFor([&] { return error.has_value(); }, 10'000));
        return error.value_or("no answer");
    };
    // The command would succeed if it were run, so the error has to come from the helper refusing
    // the method. The next two calls leave out the path and the command in the same way.
    EXPECT_NE(call({"/bin/true"}, "uninstall", {{"path", "/x"}}), "");
    EXPECT_NE(call({"/bin/true"}, "install", {}), "");
    EXPECT_NE(call({}, "install", {{"path", "/x"}}), "");
    EXPECT_EQ(call({"/bin/true"}, "install", {{"path", "/x"}}), "");
    EXPECT_STREQ(OTAHelper::kChannel, "OverTheAirUpdated");
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
