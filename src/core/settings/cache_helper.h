#pragma once

#include <QString>
#include <QVariant>
#include <memory>

#include "core/settings/prefs_keys.h"
#include "platform/secret_protector.h"

namespace talvo {

// The player's persistent key-value settings: one flat namespace of keys (prefs_keys.h), each
// holding a text or a truth value. Everything is held in memory once open, so reads are immediate
// and a read that follows a write sees the new value at once.
//
// Persistence. A write changes memory at once and marks the store dirty; the whole store is then
// written on the next turn of the event loop, so a burst of writes (a token refresh's three keys,
// an activity-log keep) costs one file write. Each file write is atomic (temporary file, flushed,
// renamed over the old one): a crash or power cut leaves the old or the new file, never a torn one.
// Without a QCoreApplication, writes reach the file immediately. flush() writes what is pending at
// once; it runs by itself when the application quits. A failed file write is logged and stays
// pending: the next write or flush() tries again.
//
// Secrets ("bearerToken", "refreshToken") are stored as "enc:v1:" + Base64 of the form made by the
// platform's SecretProtector, never in clear, and every secret value read or written is registered
// with the log redaction. A stored secret that cannot be opened (key lost, value altered) reads as
// absent and is logged by key name only.
//
// A settings file that cannot be read or parsed is set aside as "<file>.corrupt-<n>" and the store
// starts empty (the player then asks for activation again). Temporary files of writes that were
// cut off ("<file>.XXXXXX") are removed when the store opens.
//
// All operations belong to the thread that called init() (the main thread).
class CacheHelper {
  public:
    CacheHelper() = delete;

    // Opens the settings file Paths::settingsFile(), protecting secrets with the platform's
    // protector keyed under Paths::keyDir(), and loads every entry into memory. Pending writes of a
    // store opened before are flushed first. Returns false when an existing file could not be
    // read and was set aside; the store is open (and empty) either way.
    static bool init();
    // The same on a given file; `protector` null means the platform's protector under
    // Paths::keyDir().
    static bool init(const QString& filePath, std::unique_ptr<SecretProtector> protector = nullptr);

    // From now on this thread has a store of its own, closed until init() opens it; other threads
    // keep the process's. For a fleet of simulated players in one process, one per thread. Its
    // pending writes must be flushed (flush()) before the thread ends.
    static void useOwnStoreOnThisThread();

    static bool isOpen();
    static QString filePath();

    // The value under `key`: a QVariant holding a QString or a bool, or an invalid QVariant when
    // the key is absent (or the store is not open).
    static QVariant getPrefs(const QString& key);

    // Stores a text (QString, or a string literal) as text and a bool as a truth value. Any other
    // value type, or an empty key, is a programming error and throws std::invalid_argument.
    // Returns whether the store accepted the write: false when the store is not open, when a
    // secret could not be protected (it is then kept in memory for this run only and left out of
    // the file), or when an immediate file write failed.
    static bool savePrefs(const QString& key, const QVariant& value);

    // Removes `key`; later reads give no value. Returns false only when the store is not open.
    static bool clearPrefs(const QString& key);

    // Typed readers: the stored value, or `fallback` when the key is absent or holds the other
    // type.
    static QString getString(const QString& key, const QString& fallback = QString());
    static bool getBool(const QString& key, bool fallback = false);
    // Typed writers, same result as savePrefs.
    static bool setString(const QString& key, const QString& value);
    static bool setBool(const QString& key, bool value);

    // Writes pending changes now. Returns whether the file holds the store's current content.
    static bool flush();
    // Flushes and closes the store (reads give no value until the next init()). Returns flush().
    static bool close();
};

}  // namespace talvo
