/*
 * Makes the test certificates by running the openssl tool in one folder: two self-signed CAs
 * first, then server certificates signed by one or the other. The configuration is written before
 * all of them, since the commands name it by a relative path. All this happens once, inside
 * shared(); the accessors only join the folder with fixed file names, so those names must match
 * the ones makeAll() passes on.
 */
#include "support/test_ca.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <stdexcept>

namespace talvo::test {
namespace {

// The commands pick the v3 sections by name. `prompt = no` keeps openssl from waiting for typed
// input, and the CN given here is replaced by the -subj of each request.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Talvo Test CA
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_localhost]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
[v3_wrong_host]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.invalid
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
)";

// Blocks for up to 60 seconds. A program that cannot be started also ends in the exception:
// waitForFinished() returns false and errorString() gives the reason, while the merged channels
// bring openssl's own messages into the text.
void openssl(const QString& dir, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error("openssl " + arguments.join(' ').toStdString() +
                                 " failed: " + process.readAll().toStdString() +
                                 process.errorString().toStdString());
    }
}

// Each request makes its own P-256 key, and -nodes leaves it unencrypted so that no passphrase is
// asked for. The list is filled during static initialisation, so shared() must not be called from
// another file's static initialiser.
const QStringList kEcKey{QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                         QStringLiteral("-nodes")};

// With -x509, `req` writes a self-signed certificate instead of a request, so one command leaves
// both name.key and name.crt.
void makeCa(const QString& dir, const QString& name, const QString& commonName) {
    openssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509"),
                             QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                             QStringLiteral("-extensions"), QStringLiteral("v3_ca"),
                             QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                             QStringLiteral("-days"), QStringLiteral("3650"),
                             QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                             QStringLiteral("-out"), name + QStringLiteral(".crt")} +
                     kEcKey);
}

// Works in two steps: a request with a new key, then the signature of the CA. `ca` is the base
// name of files that makeCa() must already have written. The extensions are given at signing
// because openssl does not take them over from the request by default. Issuer and serial together
// identify a certificate, so serials under one CA must differ.
void makeServer(const QString& dir, const QString& name, const QString& commonName,
                const QString& ca, const QString& extensions, int serial) {
    openssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-new"),
                             QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                             QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                             QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                             QStringLiteral("-out"), name + QStringLiteral(".csr")} +
                     kEcKey);
    openssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                  name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".crt"),
                  QStringLiteral("-CAkey"), ca + QStringLiteral(".key"),
                  QStringLiteral("-set_serial"), QString::number(serial), QStringLiteral("-days"),
                  QStringLiteral("825"), QStringLiteral("-extfile"), QStringLiteral("openssl.cnf"),
                  QStringLiteral("-extensions"), extensions, QStringLiteral("-out"),
                  name + QStringLiteral(".crt")});
}

void makeAll(const QString& dir) {
    QFile config(dir + QStringLiteral("/openssl.cnf"));
    if (!config.open(QIODevice::WriteOnly) || config.write(kConfig) < 0) {
        throw std::runtime_error("cannot write " + config.fileName().toStdString());
    }
    // Closing flushes the buffered text to disk before openssl, a separate process, reads it.
    config.close();
    makeCa(dir, QStringLiteral("ca"), QStringLiteral("Talvo Test CA"));
    makeCa(dir, QStringLiteral("other-ca"), QStringLiteral("Unrelated Test CA"));
    makeServer(dir, QStringLiteral("localhost"), QStringLiteral("localhost"), QStringLiteral("ca"),
               QStringLiteral("v3_localhost"), 2);
    // Has the same subject and extensions as the localhost certificate, so a client that rejects
    // it while trusting only "ca" does so for the issuer and not for the name.
    makeServer(dir, QStringLiteral("untrusted-localhost"), QStringLiteral("localhost"),
               QStringLiteral("other-ca"), QStringLiteral("v3_localhost"), 3);
    makeServer(dir, QStringLiteral("wrong-host"), QStringLiteral("wrong.invalid"),
               QStringLiteral("ca"), QStringLiteral("v3_wrong_host"), 4);
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                          QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // Runs after the last certificate is made, since only files present now are listed. The keys
    // need it most: openssl creates them readable by their owner alone.
    for (const QString& file : QDir(dir).entryList(QDir::Files)) {
        QFile::setPermissions(dir + QLatin1Char('/') + file, readable);
    }
    // QTemporaryDir makes a folder for its owner only, and other users need the execute bits to
    // reach the files in it.
    QFile::setPermissions(
        dir, readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

}  // namespace

const TestCa& TestCa::shared() {
    static const TestCa instance = [] {
        // Static, so that the folder outlives this lambda; a plain local would delete the
        // certificates on return. If a step throws, `instance` stays unset and the next call runs
        // the lambda again, with this same folder.
        static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/talvo-test-ca-XXXXXX"));
        if (!folder.isValid()) {
            throw std::runtime_error("cannot create a temporary folder for test certificates");
        }
        makeAll(folder.path());
        return TestCa(folder.path());
    }();
    return instance;
}

TestCa::KeyPair TestCa::localhost() const {
    return {m_dir + QStringLiteral("/localhost.crt"), m_dir + QStringLiteral("/localhost.key")};
}

TestCa::KeyPair TestCa::untrustedLocalhost() const {
    return {m_dir + QStringLiteral("/untrusted-localhost.crt"),
            m_dir + QStringLiteral("/untrusted-localhost.key")};
}

TestCa::KeyPair TestCa::wrongHost() const {
    return {m_dir + QStringLiteral("/wrong-host.crt"), m_dir + QStringLiteral("/wrong-host.key")};
}

}  // namespace talvo::test
