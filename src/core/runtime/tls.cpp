/*
 * Keeps one mutex-guarded TLS configuration for the process and rebuilds it from Qt's untouched
 * default whenever the extra root certificates are replaced. Setting a CA file parses it first,
 * then swaps the stored path, certificates and built configuration under the lock and installs the
 * result as Qt's default. Readers get copies taken under the same lock, and the configuration is
 * built on first request if no file was set before.
 */
#include "core/runtime/tls.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSsl>
#include <optional>

#include "core/runtime/logging.h"

namespace talvo::tls {
namespace {

struct State {
    QMutex mutex;
    std::optional<QSslConfiguration> pristine;  // Qt's own default, before this file changed it
    QList<QSslCertificate> system;              // loaded when first needed
    QString extraFile;
    QList<QSslCertificate> extra;
    std::optional<QSslConfiguration> built;  // rebuilt when the extra roots change
};

State& state() {
    static State s;
    return s;
}

// Caller holds the mutex.
QSslConfiguration build(State& s) {
    // Captured once, before setDefaultConfiguration() below can replace it; starting from the
    // current default instead would keep earlier extra roots after an empty path removed them.
    if (!s.pristine) {
        s.pristine = QSslConfiguration::defaultConfiguration();
    }
    QSslConfiguration config = *s.pristine;
    if (!s.extra.isEmpty()) {
        // An explicit list ends Qt's loading of system roots on demand, so the system's are
        // listed too. Reading them takes a while (about a second here), hence only when needed.
        if (s.system.isEmpty()) {
            s.system = QSslConfiguration::systemCaCertificates();
        }
        config.setCaCertificates(s.system + s.extra);
    }
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::SecureProtocols);
    return config;
}

QList<QSslCertificate> readPemFile(const QString& path) {
    QFile file(path);
    if (QFileInfo(path).isDir()) {
        throw TlsError("CA file " + path.toStdString() + " is a directory, not a PEM file");
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw TlsError("cannot read CA file " + path.toStdString() + ": " +
                       file.errorString().toStdString());
    }
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty()) {
        throw TlsError("CA file " + path.toStdString() + " holds no PEM certificate");
    }
    // One null certificate rejects the whole file: with three entries of which one is null, none
    // of them is trusted.
    for (const QSslCertificate& certificate : certificates) {
        if (certificate.isNull()) {
            throw TlsError("CA file " + path.toStdString() + " holds an unreadable certificate");
        }
    }
    return certificates;
}

}  // namespace

void setExtraCaFile(const QString& path) {
    // Read before the lock and before any assignment, so a TlsError leaves the former setting
    // whole and other threads do not wait for the file.
    const QList<QSslCertificate> extra =
        path.isEmpty() ? QList<QSslCertificate>{} : readPemFile(path);
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.extraFile = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    s.extra = extra;
    s.built = build(s);
    // Still under the mutex, so two concurrent calls cannot leave Qt's default and `built` made
    // from different files.
    QSslConfiguration::setDefaultConfiguration(*s.built);
    if (!extra.isEmpty()) {
        qCInfo(lcStartup).noquote()
            << "trusting" << extra.size() << "extra root certificate(s) from" << s.extraFile;
    }
}

QString extraCaFile() {
    State& s = state();
    QMutexLocker lock(&s.mutex);
    return s.extraFile;
}

QList<QSslCertificate> extraCaCertificates() {
    State& s = state();
    QMutexLocker lock(&s.mutex);
    return s.extra;
}

QSslConfiguration sslConfiguration() {
    State& s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.built) {
        s.built = build(s);
    }
    return *s.built;
}

}  // namespace talvo::tls
