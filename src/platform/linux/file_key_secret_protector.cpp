/*
 * Seals and opens small values with a key kept in a file. protect() and unprotect() both get the
 * key through ensureKey(), which uses the copy in memory, else reads the file, and only for
 * protect() may make a new one. createKey() writes the key under a temporary name and links it
 * into place, so other processes see a whole key or none. Once loaded, the key stays in m_key
 * until the destructor wipes it, so later changes to the file are not noticed by this object.
 */
#include "platform/linux/file_key_secret_protector.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace talvo {
namespace {

constexpr const char* kKeyFileName = "settings.key";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Callers may pass null when they do not want the text.
void setError(QString* error, const QString& text) {
    if (error != nullptr) {
        *error = text;
    }
}

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

QByteArray encodedPath(const QString& path) {
    return QFile::encodeName(path);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    // Takes ownership of the descriptor; -1 from a failed open is accepted and not closed.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same number twice, perhaps after it had been given to another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

  private:
    int m_fd;
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

unsigned char* bytes(QByteArray& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}
const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// write() may take only part of the data: if 20 of 32 bytes go out, the next round starts at byte
// 20 with 12 left. A signal that interrupts it is no failure, so that call is repeated.
bool writeAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Makes a new directory entry survive a power cut; fsync on the file alone does not cover its
// name. This is best effort, and a failure is not reported.
void syncDirectory(const QString& dir) {
    Descriptor fd(::open(encodedPath(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

}  // namespace

std::unique_ptr<SecretProtector> makeSecretProtector(const QString& keyDir) {
    return std::make_unique<FileKeySecretProtector>(keyDir);
}

FileKeySecretProtector::FileKeySecretProtector(QString keyDir) : m_keyDir(std::move(keyDir)) {}

FileKeySecretProtector::~FileKeySecretProtector() {
    forgetKey();
}

QString FileKeySecretProtector::keyFilePath() const {
    return QDir(m_keyDir).filePath(QString::fromLatin1(kKeyFileName));
}

void FileKeySecretProtector::forgetKey() {
    // A plain memset on memory that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(m_key.data(), m_key.size());
    m_haveKey = false;
}

bool FileKeySecretProtector::ensureKeyDir(QString* error) const {
    const QByteArray dir = encodedPath(m_keyDir);
    // mkpath makes the parents with default permissions; only the last folder is made with
    // kDirMode. Its result is not needed, since mkdir below fails if a parent is absent.
    QDir().mkpath(QFileInfo(m_keyDir).absolutePath());
    if (::mkdir(dir.constData(), kDirMode) != 0 && errno != EEXIST) {
        setError(error, QStringLiteral("cannot create the key folder: ") + systemError(errno));
        return false;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even when
    // it points to a folder. An EEXIST from mkdir also covers plain files, which fail here too.
    if (::lstat(dir.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        setError(error, QStringLiteral("the key folder is not a folder"));
        return false;
    }
    // The umask may have taken bits away, never added them; looser folders are tightened.
    if ((info.st_mode & 07777) != kDirMode && ::chmod(dir.constData(), kDirMode) != 0) {
        setError(error, QStringLiteral("cannot restrict the key folder: ") + systemError(errno));
        return false;
    }
    return true;
}

// The state decides what ensureKey() may do next: Missing allows a new key, Unusable allows the
// file to be set aside first, and Failed allows neither. m_key changes only on Loaded.
FileKeySecretProtector::KeyState FileKeySecretProtector::readKey(QString* error) {
    const QByteArray path = encodedPath(keyFilePath());
    // With O_NOFOLLOW a symbolic link at this path makes open fail, which counts as Failed and not
    // Missing, so no key is made over it.
    Descriptor fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            setError(error, QStringLiteral("no key file"));
            return KeyState::Missing;
        }
        setError(error, QStringLiteral("cannot read the key file: ") + systemError(errno));
        return KeyState::Failed;
    }
    struct stat info {};
    // Checked on the open descriptor, not the path, so the answer is about the very file that is
    // read below.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        setError(error, QStringLiteral("the key file is not a regular file"));
        return KeyState::Unusable;
    }
    if ((info.st_mode & 07777) != kFileMode) {
        ::fchmod(fd.get(), kFileMode);
    }
    Key key{};
    unsigned char extra = 0;
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    // The extra one-byte read must hit the end of the file: 32 bytes pass, while 31 stop the loop
    // early and 33 leave a byte over.
    const bool exact = got == key.size() && ::read(fd.get(), &extra, 1) == 0;
    if (!exact) {
        OPENSSL_cleanse(key.data(), key.size());
        setError(error, QStringLiteral("the key file has the wrong size"));
        return KeyState::Unusable;
    }
    m_key = key;
    OPENSSL_cleanse(key.data(), key.size());
    m_haveKey = true;
    return KeyState::Loaded;
}

// Builds the key completely in a temporary file and then gives it its final name. On success m_key
// holds what the file holds, which may be another process's key. The local copy is wiped on each
// path after it has been filled.
bool FileKeySecretProtector::createKey(QString* error) {
    if (!ensureKeyDir(error)) {
        return false;
    }
    const QDir dir(m_keyDir);
    // Keys half-made by a process that was killed are of no use to anyone.
    const QString tempPrefix = QString::fromLatin1(kKeyFileName) + QStringLiteral(".tmp-");
    for (const QString& stale : dir.entryList({tempPrefix + QLatin1Char('*')}, QDir::Files)) {
        QFile::remove(dir.filePath(stale));
    }

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        setError(error, QStringLiteral("the random source failed"));
        return false;
    }
    // The process id keeps two processes that start together from writing to the same temporary
    // file.
    const QString tempPath = dir.filePath(tempPrefix + QString::number(::getpid()));
    const QByteArray temp = encodedPath(tempPath);
    ::unlink(temp.constData());
    {
        // O_EXCL makes the open fail if the name exists again after the unlink above, so the key
        // goes only into a file made here.
        Descriptor fd(::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             kFileMode));
        if (!fd.valid()) {
            OPENSSL_cleanse(key.data(), key.size());
            setError(error, QStringLiteral("cannot create the key file: ") + systemError(errno));
            return false;
        }
        // fchmod sets the exact mode whatever the umask removed. The fsync must come before
        // link(), or a crash could leave the final name on a file without its data.
        const bool written = ::fchmod(fd.get(), kFileMode) == 0 &&
                             writeAll(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
        // Saved at once, because the cleanup calls below may change errno before the message is
        // built.
        const int writeErrno = errno;
        if (!written) {
            OPENSSL_cleanse(key.data(), key.size());
            ::unlink(temp.constData());
            setError(error,
                     QStringLiteral("cannot write the key file: ") + systemError(writeErrno));
            return false;
        }
    }
    // link() never replaces: when another process made a key first, that key wins.
    const QByteArray finalPath = encodedPath(keyFilePath());
    const int linked = ::link(temp.constData(), finalPath.constData());
    const int linkErrno = errno;
    ::unlink(temp.constData());
    if (linked != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        // The other key may already protect values, so it is loaded and the one made here is
        // dropped.
        if (linkErrno == EEXIST) {
            return readKey(error) == KeyState::Loaded;
        }
        setError(error, QStringLiteral("cannot install the key file: ") + systemError(linkErrno));
        return false;
    }
    syncDirectory(m_keyDir);
    m_key = key;
    OPENSSL_cleanse(key.data(), key.size());
    m_haveKey = true;
    return true;
}

// Go by the return value and not by the error text: when a missing key is replaced successfully,
// readKey() has already written "no key file".
bool FileKeySecretProtector::ensureKey(bool create, QString* error) {
    if (m_haveKey) {
        return true;
    }
    switch (readKey(error)) {
        case KeyState::Loaded:
            return true;
        // The file may hold a good key that cannot be read just now, for example for lack of
        // permission. Replacing it would lose the values sealed under it.
        case KeyState::Failed:
            return false;
        case KeyState::Missing:
            return create && createKey(error);
        case KeyState::Unusable:
            break;
    }
    if (!create) {
        return false;
    }
    // Whatever it protected is lost already; keep the file for inspection and start a new key.
    const QString path = keyFilePath();
    QString aside;
    // The empty name forces a first round. If ".bad-1" is taken the loop goes on to ".bad-2", so
    // earlier files set aside are kept.
    for (int n = 1; aside.isEmpty() || QFileInfo::exists(aside); ++n) {
        aside = path + QStringLiteral(".bad-") + QString::number(n);
    }
    if (!QFile::rename(path, aside)) {
        setError(error, QStringLiteral("cannot set the unusable key file aside"));
        return false;
    }
    return createKey(error);
}

std::optional<QByteArray> FileKeySecretProtector::protect(const QByteArray& plain, QString* error) {
    // OpenSSL takes lengths as int. The largest value is INT_MAX - 28 bytes, so that the sealed
    // size fits as well.
    if (plain.size() > INT_MAX - kNonceBytes - kTagBytes) {
        setError(error, QStringLiteral("the value is too large"));
        return std::nullopt;
    }
    if (!ensureKey(true, error)) {
        return std::nullopt;
    }
    // GCM does not pad, so the size is known beforehand. A 5-byte value gives 33 bytes: nonce at 0
    // to 11, ciphertext at 12 to 16, tag at 17 to 32.
    QByteArray sealed(kNonceBytes + plain.size() + kTagBytes, Qt::Uninitialized);
    unsigned char* nonce = bytes(sealed);
    unsigned char* cipher = nonce + kNonceBytes;
    // A fresh nonce for each value is essential: GCM loses its protection when a nonce repeats
    // under the same key.
    if (RAND_bytes(nonce, kNonceBytes) != 1) {
        setError(error, QStringLiteral("the random source failed"));
        return std::nullopt;
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The order matters: choose the cipher, set the nonce length, then give key and nonce, and
    // fetch the tag only after the final step has computed it. The && chain stops at the first
    // failure.
    const bool ok =
        context &&
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, m_key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), cipher, &length, bytes(plain),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), cipher + length, &finalLength) == 1 &&
        length + finalLength == plain.size() &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            cipher + plain.size()) == 1;
    if (!ok) {
        setError(error, QStringLiteral("encryption failed"));
        return std::nullopt;
    }
    return sealed;
}

std::optional<QByteArray> FileKeySecretProtector::unprotect(const QByteArray& sealed,
                                                            QString* error) {
    // Exactly 28 bytes is allowed: it is a sealed empty value, whose tag is still checked.
    if (sealed.size() < kNonceBytes + kTagBytes) {
        setError(error, QStringLiteral("the protected value is too short"));
        return std::nullopt;
    }
    if (!ensureKey(false, error)) {
        return std::nullopt;
    }
    const qsizetype cipherSize = sealed.size() - kNonceBytes - kTagBytes;
    const unsigned char* nonce = bytes(sealed);
    const unsigned char* cipher = nonce + kNonceBytes;
    // A copy, because the control call takes a non-const pointer.
    QByteArray tag = sealed.right(kTagBytes);
    QByteArray plain(cipherSize, Qt::Uninitialized);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // Mirrors protect(), with the tag set before the final step, which compares it. Until that
    // step succeeds, the bytes in plain are unverified and must not leave this method.
    const bool ok =
        context &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, m_key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), bytes(plain), &length, cipher,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), bytes(plain) + length, &finalLength) == 1 &&
        length + finalLength == cipherSize;
    if (!ok) {
        // The buffer may already hold decrypted bytes that failed the check, so they are wiped and
        // not returned.
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        setError(error, QStringLiteral("the protected value does not match the key (altered, or "
                                       "made under another key)"));
        return std::nullopt;
    }
    return plain;
}

}  // namespace talvo
