#pragma once

#include <QString>
#include <array>
#include <optional>

#include "platform/secret_protector.h"

namespace talvo {

// Linux protection: AES-256-GCM under a random 256-bit key that lives in `<keyDir>/settings.key`
// (folder 0700, file 0600), made from the system's random source on the first protect().
// Protected form: nonce (12 bytes) | ciphertext | tag (16 bytes).
//
// A key file of the wrong size is useless: unprotect() fails, and the next protect() sets it aside
// (renamed with a ".bad-" suffix) and makes a new key. A missing key file is never created by
// unprotect(), so that a lost key reads as "cannot open" rather than as a new empty key.
class FileKeySecretProtector final : public SecretProtector {
  public:
    explicit FileKeySecretProtector(QString keyDir);
    ~FileKeySecretProtector() override;
    FileKeySecretProtector(const FileKeySecretProtector&) = delete;
    FileKeySecretProtector& operator=(const FileKeySecretProtector&) = delete;

    std::optional<QByteArray> protect(const QByteArray& plain, QString* error = nullptr) override;
    std::optional<QByteArray> unprotect(const QByteArray& sealed,
                                        QString* error = nullptr) override;

    QString keyFilePath() const;

    static constexpr int kKeyBytes = 32;
    static constexpr int kNonceBytes = 12;
    static constexpr int kTagBytes = 16;

  private:
    using Key = std::array<unsigned char, kKeyBytes>;
    enum class KeyState { Loaded, Missing, Unusable, Failed };

    bool ensureKey(bool create, QString* error);
    KeyState readKey(QString* error);
    bool createKey(QString* error);
    bool ensureKeyDir(QString* error) const;
    void forgetKey();

    QString m_keyDir;
    Key m_key{};
    bool m_haveKey = false;
};

}  // namespace talvo
