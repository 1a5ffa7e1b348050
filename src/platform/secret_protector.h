#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace talvo {

// Protects small secrets (tokens) at rest with the operating system's means, so that the files
// that hold them never show them in clear. Windows: DPAPI for the current user. Linux:
// AES-256-GCM under a random per-install key kept in an owner-only file.
//
// Error texts never contain the secret or its protected form.
class SecretProtector {
  public:
    virtual ~SecretProtector() = default;

    // The protected form of `plain`, or nothing (with `error` set) when it cannot be protected.
    virtual std::optional<QByteArray> protect(const QByteArray& plain,
                                              QString* error = nullptr) = 0;

    // The clear bytes of a protected form, or nothing (with `error` set) when it cannot be opened:
    // the key is gone or differs, or the bytes were altered or cut short.
    virtual std::optional<QByteArray> unprotect(const QByteArray& sealed,
                                                QString* error = nullptr) = 0;
};

// The protector of this operating system. `keyDir` is where it may keep key material (created
// owner-only on first use); implementations that need none ignore it.
std::unique_ptr<SecretProtector> makeSecretProtector(const QString& keyDir);

}  // namespace talvo
