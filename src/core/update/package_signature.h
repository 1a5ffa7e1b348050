#pragma once

#include <QByteArray>
#include <QString>

namespace talvo {

// Checks the detached signature of an update package against the publisher's public key (PEM).
// The signature is the raw signature bytes over the whole package file:
// - Ed25519 key: a pure Ed25519 signature (64 bytes);
// - RSA key: RSA with SHA-256, PKCS#1 v1.5 padding.
// Any other kind of key is refused.
class PackageSignature {
  public:
    struct Outcome {
        bool valid = false;
        QString reason;  // why it is not valid
    };

    PackageSignature() = delete;

    static Outcome verify(const QString& packagePath, const QByteArray& signature,
                          const QString& publicKeyFile);
    // The same with the key's PEM text.
    static Outcome verifyWithKey(const QString& packagePath, const QByteArray& signature,
                                 const QByteArray& publicKeyPem);
};

}  // namespace talvo
