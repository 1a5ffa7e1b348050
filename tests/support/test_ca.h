#pragma once

#include <QString>

namespace talvo::test {

// Certificates made at test time with the `openssl` command line, once per test program, in a
// temporary folder that is removed at exit. Files are PEM; keys are unencrypted. The folder and
// files are world-readable, so that a broker started as root that drops to its own user (as
// mosquitto does) can read them.
class TestCa {
  public:
    struct KeyPair {
        QString certFile;
        QString keyFile;
    };

    // Made on first use (thread-safe); throws std::runtime_error with openssl's output when a
    // step fails.
    static const TestCa& shared();

    QString dir() const { return m_dir; }
    // The test CA: give this as caFile to trust the servers below.
    QString caFile() const { return m_dir + QStringLiteral("/ca.crt"); }
    // A second CA that has signed nothing the servers present: trusting only it must fail.
    QString otherCaFile() const { return m_dir + QStringLiteral("/other-ca.crt"); }
    // Server certificate for DNS:localhost and IP:127.0.0.1, signed by the test CA.
    KeyPair localhost() const;
    // The same names, signed by the other CA (untrusted when only caFile() is trusted).
    KeyPair untrustedLocalhost() const;
    // Signed by the test CA, but for "wrong.invalid" only: fails the host name check.
    KeyPair wrongHost() const;

  private:
    explicit TestCa(const QString& dir) : m_dir(dir) {}
    QString m_dir;
};

}  // namespace talvo::test
