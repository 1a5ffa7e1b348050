#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <stdexcept>

// The process-wide rule for HTTPS clients: the system's trusted roots plus the roots of the
// configured CA file, the peer's certificate verified and its host name checked. Every request
// of the player is made with sslConfiguration(), on any thread.
namespace talvo::tls {

class TlsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Adds the certificates of a PEM file to the trusted roots (the system's stay trusted). An empty
// path removes the extra roots again. Throws TlsError when the file cannot be read or holds no
// certificate; the earlier setting then stays. Also becomes Qt's default configuration, so a
// client that forgets to ask still verifies the same way.
void setExtraCaFile(const QString& path);

// The file given to setExtraCaFile ("" when none), for clients that take a file path
// (libmosquitto).
QString extraCaFile();
// The extra roots read from that file.
QList<QSslCertificate> extraCaCertificates();

// The configuration every HTTPS request uses: system roots plus the extra roots, VerifyPeer,
// secure protocols only. Host names are checked against the request's host.
QSslConfiguration sslConfiguration();

}  // namespace talvo::tls
