/*
 * Decides whether a package file matches a detached signature, using OpenSSL's EVP calls. The
 * variant that takes a key file loads the PEM text and hands over to the one that takes key bytes,
 * which parses the key, lets its type choose the scheme and then feeds it the package. A failure
 * leaves at once with a reason, and the one valid result is returned at the very end. OpenSSL
 * handles sit in unique_ptr with the deleters below, so every early return releases them.
 */
#include "core/update/package_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QFile>
#include <memory>

namespace talvo {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Reports the oldest queued OpenSSL error, usually the closest to the cause, and empties the rest
// so that they cannot show up in a later message.
QString openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return QStringLiteral("no detail");
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

PackageSignature::Outcome invalid(const QString& reason) {
    return {false, reason};
}

}  // namespace

PackageSignature::Outcome PackageSignature::verify(const QString& packagePath,
                                                   const QByteArray& signature,
                                                   const QString& publicKeyFile) {
    if (publicKeyFile.isEmpty()) {
        return invalid(QStringLiteral("no publisher key is configured"));
    }
    QFile keyFile(publicKeyFile);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        return invalid(QStringLiteral("cannot read the publisher key %1: %2")
                           .arg(publicKeyFile, keyFile.errorString()));
    }
    return verifyWithKey(packagePath, signature, keyFile.readAll());
}

PackageSignature::Outcome PackageSignature::verifyWithKey(const QString& packagePath,
                                                          const QByteArray& signature,
                                                          const QByteArray& publicKeyPem) {
    // The error queue belongs to the thread, not to this check: an entry left by earlier OpenSSL
    // work would otherwise be reported as the reason here.
    ERR_clear_error();
    // The BIO reads straight from the bytes of `publicKeyPem` without copying them, so that array
    // has to stay alive and unchanged while the BIO is in use.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(publicKeyPem.constData(), static_cast<int>(publicKeyPem.size())));
    if (!bio) {
        return invalid(QStringLiteral("out of memory"));
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return invalid(QStringLiteral("the publisher key is not a PEM public key: ") +
                       openSslError());
    }
    // The type decides both the digest and the way the file is fed below. An RSA key restricted to
    // PSS has a type of its own and is refused here.
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_ED25519 && type != EVP_PKEY_RSA) {
        return invalid(QStringLiteral("the publisher key is neither Ed25519 nor RSA"));
    }
    if (signature.isEmpty()) {
        return invalid(QStringLiteral("the signature is empty"));
    }

    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly)) {
        return invalid(
            QStringLiteral("cannot read %1: %2").arg(packagePath, package.errorString()));
    }
    // Zero bytes cannot be mapped, so the Ed25519 branch depends on this test.
    if (package.size() == 0) {
        return invalid(QStringLiteral("the package is empty"));
    }

    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing and must be given no digest, or the initialisation fails. RSA
    // keeps OpenSSL's default padding, PKCS#1 v1.5.
    const EVP_MD* digest = type == EVP_PKEY_RSA ? EVP_sha256() : nullptr;
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1) {
        return invalid(QStringLiteral("cannot start the check: ") + openSslError());
    }
    const auto* signatureBytes = reinterpret_cast<const unsigned char*>(signature.constData());
    const auto signatureSize = static_cast<size_t>(signature.size());

    int verdict = 0;
    if (type == EVP_PKEY_ED25519) {
        // Pure Ed25519 takes the message in one piece: map the file rather than read it into
        // memory.
        const uchar* bytes = package.map(0, package.size());
        if (bytes == nullptr) {
            return invalid(
                QStringLiteral("cannot map %1: %2").arg(packagePath, package.errorString()));
        }
        verdict = EVP_DigestVerify(context.get(), signatureBytes, signatureSize, bytes,
                                   static_cast<size_t>(package.size()));
        package.unmap(const_cast<uchar*>(bytes));
    } else {
        // RSA needs only a running hash, so memory stays at 1 MiB whatever the package size. A
        // file of 2.5 MiB takes three reads with data and a fourth that returns 0.
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 read = package.read(chunk.data(), chunk.size());
            // A read error must stay apart from the end of the file, or the verdict would cover
            // only part of the package.
            if (read < 0) {
                return invalid(
                    QStringLiteral("cannot read %1: %2").arg(packagePath, package.errorString()));
            }
            if (read == 0) {
                break;
            }
            if (EVP_DigestVerifyUpdate(context.get(), chunk.constData(),
                                       static_cast<size_t>(read)) != 1) {
                return invalid(QStringLiteral("cannot hash the package: ") + openSslError());
            }
        }
        verdict = EVP_DigestVerifyFinal(context.get(), signatureBytes, signatureSize);
    }
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a test for non-zero would accept an error as a match.
    if (verdict != 1) {
        ERR_clear_error();
        return invalid(QStringLiteral("the signature does not match the publisher key"));
    }
    return {true, QString()};
}

}  // namespace talvo
