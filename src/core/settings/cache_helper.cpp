/*
 * Holds settings in a hash table in memory and mirrors it to one JSON file. init() fills the table
 * through load(); reads go through find(), while changes go through savePrefs() or clearPrefs()
 * and reach the file by way of schedulePersist() and persist(). These functions share the State
 * returned by state(), which is picked by the calling thread. Each entry carries its encoded file
 * text, so persist() only joins pieces and never protects a secret again. Apart from choosing a
 * store of one's own, init() has to come first, because a closed store refuses changes and reads
 * as empty.
 */
#include "core/settings/cache_helper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/startup/paths.h"

namespace talvo {
namespace {

// load() accepts only this number, so raising it makes existing files be set aside unless load()
// also learns to read the old format.
constexpr int kFormat = 1;
const QLatin1String kFormatKey("format");
const QLatin1String kValuesKey("values");
// seal() puts this in front and unseal() insists on it; with a different prefix, secrets already
// on disk would read as absent.
const QLatin1String kSealedPrefix("enc:v1:");

// The clear value serves reads and the record serves the file. An empty record also tells
// savePrefs() to try again when the same value is saved once more.
struct Entry {
    QVariant value;  // QString or bool, in clear
    // The entry as it goes into the file ("key":value), encoded once when the value is set so
    // that writing the file costs no re-encoding of values that did not change. Empty for a
    // secret that could not be protected: it is kept in memory only.
    QByteArray record;
};

// close() resets everything here except the path, which filePath() goes on returning until the
// next init() replaces it.
struct State {
    bool open = false;
    QString path;
    std::unique_ptr<SecretProtector> protector;
    QHash<QString, Entry> entries;
    bool dirty = false;
    // True while a write waits in the anchor's event queue, so a burst of changes posts a single
    // event. It must be cleared whenever the anchor goes, or the next store would never queue a
    // write.
    bool persistQueued = false;
    // Lives on the owner thread; queued writes are delivered to it. Replaced on each init(),
    // which drops the queued writes of the previous store.
    std::unique_ptr<QObject> anchor;
};

// A thread that asked for a store of its own (a simulated player of a fleet) uses it; every other
// thread uses the process's.
thread_local std::unique_ptr<State> t_ownState;

// Never destroyed: the store must outlive every static that might still write at exit.
State& state() {
    if (t_ownState) {
        return *t_ownState;
    }
    static State* value = new State;
    return *value;
}

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

// The type has to match as well as the value, so replacing the text "true" with the truth value
// true counts as a change and is written.
bool sameValue(const QVariant& a, const QVariant& b) {
    return a.typeId() == b.typeId() && a == b;
}

// Appends `text` as a JSON string. Sized in a first pass and filled in place, since kept
// activity logs make values of megabytes with a quote every few characters.
void appendJsonString(QByteArray& out, const QString& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    const auto escapedSize = [](unsigned char byte) -> qsizetype {
        if (byte == '"' || byte == '\\' || byte == '\n' || byte == '\t' || byte == '\r') {
            return 2;
        }
        return byte < 0x20 ? 6 : 1;
    };
    qsizetype size = 2;
    for (const char c : utf8) {
        size += escapedSize(static_cast<unsigned char>(c));
    }
    const qsizetype start = out.size();
    out.resize(start + size);
    // Taken after resize(), which may move the buffer. The offset is needed because `out` can
    // already hold the key and colon.
    char* to = out.data() + start;
    *to++ = '"';
    for (const char c : utf8) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged; as negative chars they
        // would pass for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (escapedSize(byte) == 1) {
            *to++ = c;
            continue;
        }
        *to++ = '\\';
        switch (byte) {
            case '\n':
                *to++ = 'n';
                break;
            case '\t':
                *to++ = 't';
                break;
            case '\r':
                *to++ = 'r';
                break;
            case '"':
            case '\\':
                *to++ = c;
                break;
            default:
                *to++ = 'u';
                *to++ = '0';
                *to++ = '0';
                *to++ = kHex[byte >> 4];
                *to++ = kHex[byte & 0xf];
        }
    }
    *to++ = '"';
    Q_ASSERT(to == out.data() + out.size());
}

// `stored` is the value as written to the file: the clear value, or a secret's protected form.
QByteArray encodeRecord(const QString& key, const QVariant& stored) {
    QByteArray record;
    appendJsonString(record, key);
    record.append(':');
    if (isText(stored)) {
        appendJsonString(record, stored.toString());
    } else {
        // Whatever is not text is written as a truth value, so callers must pass only a QString or
        // a bool. The key is_activate with true gives "is_activate":true.
        record.append(stored.toBool() ? "true" : "false");
    }
    return record;
}

// Turns a clear secret into its file form, or gives nothing when the protector fails. The warning
// names the key and the reason but not the value. Base64 is plain ASCII, so the Latin-1 conversion
// loses nothing.
std::optional<QString> seal(const QString& key, const QString& clear) {
    QString why;
    const auto sealed = state().protector->protect(clear.toUtf8(), &why);
    if (!sealed) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral(
                   "cannot protect the value of \"%1\" (%2); it is kept for this run only")
                   .arg(key, why);
        return std::nullopt;
    }
    return kSealedPrefix + QString::fromLatin1(sealed->toBase64());
}

// Reverses seal(). Each failing step leaves `plain` empty and a reason in `why`, so the single
// warning below covers them all. Text without the prefix is refused, not taken as a clear secret.
std::optional<QString> unseal(const QString& key, const QString& stored) {
    QString why;
    std::optional<QByteArray> plain;
    if (!stored.startsWith(kSealedPrefix)) {
        why = QStringLiteral("not in protected form");
    } else {
        // Strict decoding makes a damaged value fail here; the default mode would skip invalid
        // characters and pass altered bytes to the protector.
        const auto decoded = QByteArray::fromBase64Encoding(
            stored.mid(kSealedPrefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            why = QStringLiteral("not valid Base64");
        } else {
            plain = state().protector->unprotect(decoded.decoded, &why);
        }
    }
    if (!plain) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral(
                   "the stored value of \"%1\" cannot be opened (%2); it counts as absent")
                   .arg(key, why);
        return std::nullopt;
    }
    return QString::fromUtf8(*plain);
}

// Counts up from 1 to the first unused name, so earlier kept files are not overwritten: with
// .corrupt-1 and .corrupt-2 present it gives .corrupt-3. The link test is needed because exists()
// follows links and reports false for a dangling one.
QString freeAsidePath(const QString& path) {
    for (int n = 1;; ++n) {
        const QString candidate = path + QStringLiteral(".corrupt-") + QString::number(n);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) {
            return candidate;
        }
    }
}

// Keeps an unreadable settings file for inspection; the store then starts empty.
void setAside(const QString& path, const QString& reason) {
    const QString aside = freeAsidePath(path);
    // If the rename fails the file stays where it is, and a later successful write replaces it.
    if (QDir().rename(path, aside)) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("settings file %1 %2; kept as %3, starting with empty settings")
                   .arg(path, reason, aside);
    } else {
        qCWarning(lcSettings).noquote()
            << QStringLiteral(
                   "settings file %1 %2 and cannot be set aside; starting with empty settings")
                   .arg(path, reason);
    }
}

// A write that was cut off between naming its temporary file ("<file>.XXXXXX") and renaming
// it over the settings leaves that file behind; each may be megabytes, so they are removed.
void removeStaleTemporaries(const QString& path) {
    const QFileInfo info(path);
    // The name is escaped so its dots match literally, and the pattern covers the whole name. For
    // settings.json it matches settings.json.aB3x9Z but not settings.json.corrupt-1, so files that
    // were set aside survive.
    const QRegularExpression temporary(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(info.fileName()) + QStringLiteral("\\.[A-Za-z0-9]{6}")));
    QDir dir = info.dir();
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (temporary.match(name).hasMatch() && dir.remove(name)) {
            qCInfo(lcSettings).noquote()
                << QStringLiteral("removed the unfinished settings write %1")
                       .arg(dir.filePath(name));
        }
    }
}

// Loads the file into memory. Returns false when it existed but had to be set aside.
bool load() {
    State& s = state();
    const QFileInfo info(s.path);
    // A dangling link does not count as a new installation: it goes on to open(), which fails, and
    // the link is set aside.
    if (!info.exists() && !info.isSymLink()) {
        return true;  // a new installation
    }
    QFile file(s.path);
    if (!file.open(QIODevice::ReadOnly)) {
        setAside(s.path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
        return false;
    }
    const QByteArray data = file.readAll();
    // readAll() reports a failure only through error(); without this test, partial data would be
    // parsed as if it were the whole file. The message is copied before close(), which can reset
    // it.
    if (file.error() != QFileDevice::NoError) {
        const QString why = file.errorString();
        file.close();
        setAside(s.path, QStringLiteral("cannot be read (%1)").arg(why));
        return false;
    }
    file.close();

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        setAside(s.path, QStringLiteral("is not valid JSON (%1 at byte %2)")
                             .arg(parseError.errorString())
                             .arg(parseError.offset));
        return false;
    }
    const QJsonObject root = document.object();
    // A document that is not an object gives an empty root, and a missing "format" is an undefined
    // value that does not equal 1, so both are set aside here.
    if (!document.isObject() || root.value(kFormatKey) != QJsonValue(kFormat) ||
        !root.value(kValuesKey).isObject()) {
        setAside(s.path, QStringLiteral("is not a settings file of this version"));
        return false;
    }

    const QJsonObject values = root.value(kValuesKey).toObject();
    // From here on a bad entry costs only itself. An entry that is skipped is not in memory, so
    // the next file write leaves it out.
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        if (value.isBool()) {
            s.entries.insert(key, Entry{value.toBool(), encodeRecord(key, value.toBool())});
        } else if (value.isString() && prefs::isSecret(key)) {
            if (const auto clear = unseal(key, value.toString())) {
                logging::registerSecret(*clear);
                // The record reuses the protected text from the file, so later writes need no new
                // call to the protector.
                s.entries.insert(key, Entry{*clear, encodeRecord(key, value.toString())});
            }
        } else if (value.isString()) {
            s.entries.insert(key, Entry{value.toString(), encodeRecord(key, value.toString())});
        } else {
            qCWarning(lcSettings).noquote()
                << QStringLiteral(
                       "settings entry \"%1\" is neither text nor a truth value; ignored")
                       .arg(key);
        }
    }
    return true;
}

// Returns true at once when nothing is pending. The dirty flag is cleared only after commit()
// succeeds, which is what keeps a failed write pending.
bool persist() {
    State& s = state();
    if (!s.open) {
        return false;
    }
    if (!s.dirty) {
        return true;
    }
    // {"format":1,"values":{<record>,<record>,...}}
    QSaveFile file(s.path);
    bool ok = file.open(QIODevice::WriteOnly);
    const auto put = [&file, &ok](const QByteArray& bytes) {
        // Once one write fails, `ok` stays false and the later calls write nothing, so a single
        // check before commit() is enough.
        ok = ok && file.write(bytes) == bytes.size();
    };
    put(QByteArrayLiteral("{\"format\":") + QByteArray::number(kFormat) +
        QByteArrayLiteral(",\"values\":{"));
    // Tracks whether a record has been written, because skipped entries make the position in the
    // loop useless for placing commas. If the first of three entries has no record, the other two
    // still come out with one comma between them.
    bool first = true;
    for (const Entry& entry : std::as_const(s.entries)) {
        if (entry.record.isEmpty()) {
            continue;
        }
        if (!first) {
            put(QByteArrayLiteral(","));
        }
        first = false;
        put(entry.record);
    }
    put(QByteArrayLiteral("}}\n"));
    // Without a successful commit() the old file stays in place, and QSaveFile discards its
    // temporary file when it is destroyed.
    if (!ok || !file.commit()) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral(
                   "cannot write the settings file %1 (%2); will try again on the next "
                   "change")
                   .arg(s.path, file.errorString());
        return false;
    }
    s.dirty = false;
    return true;
}

// Marks the store dirty and arranges the file write. Returns false only when an immediate write
// failed.
bool schedulePersist() {
    State& s = state();
    s.dirty = true;
    // A queued call needs an event dispatcher on the anchor's thread to deliver it; without one
    // the change would stay in memory, so it is written directly.
    if (QCoreApplication::instance() == nullptr ||
        s.anchor->thread()->eventDispatcher() == nullptr) {
        return persist();
    }
    if (!s.persistQueued) {
        s.persistQueued = true;
        // The anchor as context ties the call to its thread and lifetime: state() inside the
        // lambda finds the same store, and destroying the anchor drops the call.
        QMetaObject::invokeMethod(
            s.anchor.get(),
            [] {
                ErrorGuard::run("settings write", [] {
                    // Cleared before writing, so that a change made after a failed write can queue
                    // a new attempt.
                    state().persistQueued = false;
                    persist();
                });
            },
            Qt::QueuedConnection);
    }
    // Here true means the write is queued, not done. If it fails later, persist() logs it and the
    // store stays dirty.
    return true;
}

// Passes on any thread while there is no anchor, that is before init() and after close().
// Q_ASSERT_X is compiled out of release builds.
void assertOwnerThread() {
    Q_ASSERT_X(!state().anchor || state().anchor->thread() == QThread::currentThread(),
               "CacheHelper", "settings are used from one thread only");
}

// The pointer leads into the hash and is good only until the next insert or removal, so callers
// should copy the value at once.
const Entry* find(const QString& key) {
    const State& s = state();
    if (!s.open) {
        return nullptr;
    }
    const auto it = s.entries.constFind(key);
    return it == s.entries.cend() ? nullptr : &it.value();
}

}  // namespace

bool CacheHelper::init() {
    return init(Paths::settingsFile());
}

bool CacheHelper::init(const QString& filePath, std::unique_ptr<SecretProtector> protector) {
    // Has to come before the path and protector are replaced, so that pending changes go to the
    // file they belong to.
    close();
    State& s = state();
    // Made absolute so that a later change of the working directory cannot redirect the writes.
    s.path = QFileInfo(filePath).absoluteFilePath();
    s.protector = protector ? std::move(protector) : makeSecretProtector(Paths::keyDir());
    QDir().mkpath(QFileInfo(s.path).absolutePath());
    removeStaleTemporaries(s.path);
    // Created on the calling thread, which thereby becomes the store's owner.
    s.anchor = std::make_unique<QObject>();
    if (auto* app = QCoreApplication::instance()) {
        // Queued writes are no longer delivered once the event loop has ended, hence the flush at
        // quit. With the anchor as context, the connection ends with the store and repeated init()
        // calls do not pile up.
        QObject::connect(app, &QCoreApplication::aboutToQuit, s.anchor.get(), [] { flush(); });
    }
    // Needs the path and the protector set above, since unseal() uses the latter.
    const bool intact = load();
    s.open = true;
    return intact;
}

// A repeated call keeps the store the thread already has.
void CacheHelper::useOwnStoreOnThisThread() {
    if (!t_ownState) {
        t_ownState = std::make_unique<State>();
    }
}

bool CacheHelper::isOpen() {
    return state().open;
}

QString CacheHelper::filePath() {
    return state().path;
}

QVariant CacheHelper::getPrefs(const QString& key) {
    assertOwnerThread();
    const Entry* entry = find(key);
    return entry != nullptr ? entry->value : QVariant();
}

bool CacheHelper::savePrefs(const QString& key, const QVariant& value) {
    assertOwnerThread();
    if (key.isEmpty()) {
        throw std::invalid_argument("a settings key must not be empty");
    }
    QVariant stored;
    // The type must match exactly, without conversion: the integer 1 throws and is not stored as
    // true. These checks come before the open test, so a wrong call throws on a closed store too.
    if (value.typeId() == QMetaType::QString) {
        stored = value;
    } else if (value.typeId() == QMetaType::Bool) {
        stored = value.toBool();
    } else {
        throw std::invalid_argument(
            QStringLiteral("the settings value of \"%1\" must be text or a truth value, not %2")
                .arg(key, QString::fromLatin1(value.typeName() ? value.typeName() : "nothing"))
                .toStdString());
    }
    State& s = state();
    if (!s.open) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("\"%1\" not saved: the settings store is not open").arg(key);
        return false;
    }
    const bool secretText = prefs::isSecret(key) && isText(stored);
    const auto current = s.entries.constFind(key);
    // The record test lets a secret that could not be protected earlier go through seal() again,
    // even though its value has not changed.
    if (current != s.entries.cend() && sameValue(current->value, stored) &&
        !current->record.isEmpty()) {
        return true;  // unchanged and on disk (or about to be)
    }
    Entry entry{stored, QByteArray()};
    bool accepted = true;
    if (secretText) {
        // Comes before sealing, so a secret that ends up only in memory is registered too.
        logging::registerSecret(stored.toString());
        const auto sealed = seal(key, stored.toString());
        accepted = sealed.has_value();
        if (sealed) {
            entry.record = encodeRecord(key, *sealed);
        }
    } else {
        entry.record = encodeRecord(key, stored);
    }
    // Replaces the old entry even when sealing failed, so the next file write drops the earlier
    // protected value and does not keep an outdated one.
    s.entries.insert(key, std::move(entry));
    // schedulePersist() stands first so that it runs even when `accepted` is false.
    return schedulePersist() && accepted;
}

bool CacheHelper::clearPrefs(const QString& key) {
    assertOwnerThread();
    State& s = state();
    if (!s.open) {
        return false;
    }
    if (s.entries.remove(key) == 0) {
        return true;
    }
    // The result is ignored because the key is already gone from memory; a failed write stays
    // pending.
    schedulePersist();
    return true;
}

QString CacheHelper::getString(const QString& key, const QString& fallback) {
    const QVariant value = getPrefs(key);
    return isText(value) ? value.toString() : fallback;
}

// An absent key gives an invalid QVariant, which fails the type test just as a text does. The
// stored text "true" therefore yields the fallback.
bool CacheHelper::getBool(const QString& key, bool fallback) {
    const QVariant value = getPrefs(key);
    return value.typeId() == QMetaType::Bool ? value.toBool() : fallback;
}

bool CacheHelper::setString(const QString& key, const QString& value) {
    return savePrefs(key, value);
}

bool CacheHelper::setBool(const QString& key, bool value) {
    return savePrefs(key, value);
}

bool CacheHelper::flush() {
    assertOwnerThread();
    return persist();
}

bool CacheHelper::close() {
    State& s = state();
    // Must run while the store is still open, because persist() refuses a closed one. Memory is
    // cleared even if the write fails, so false means the unsaved changes are lost.
    const bool flushed = !s.open || persist();
    s.open = false;
    s.entries.clear();
    s.dirty = false;
    s.persistQueued = false;
    s.anchor.reset();
    s.protector.reset();
    return flushed;
}

}  // namespace talvo
