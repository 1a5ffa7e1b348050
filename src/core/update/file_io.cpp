/*
 * Decides whether an offered update is worth fetching, then takes its package through download,
 * signature check and installer. checkForUpdate filters the offer and calls runInstallProcedure;
 * from there each step starts the next from a callback: the package transfer, _fetchSignature,
 * _verify, _install. A step that fails goes to _end, where a successful run finishes too.
 * m_running stays set until _end, and the fixed file names in the update folder rely on it.
 * m_pendingTry carries the offer through the procedure and becomes m_lastTry in _end, which later
 * checks compare with.
 */
#include "core/update/file_io.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPromise>
#include <QSaveFile>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <utility>

#include "core/backend/file_transfer.h"
#include "core/runtime/clock.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/startup/paths.h"
#include "core/update/ota_helper.h"
#include "core/update/package_signature.h"
#include "core/update/package_version.h"
#include "core/version.h"

namespace talvo {
namespace {

constexpr qint64 kMaxSignatureBytes = 64 * 1024;
constexpr qint64 kMaxFailedVersionsBytes = 64 * 1024;
constexpr qint64 kMaxLastOfferBytes = 64 * 1024;

const char* describe(FileIO::Outcome outcome) {
    switch (outcome) {
        case FileIO::Outcome::Installed:
            return "installer finished";
        case FileIO::Outcome::Busy:
            return "an update is under way already";
        case FileIO::Outcome::FolderFailed:
            return "update folder not usable";
        case FileIO::Outcome::DownloadFailed:
            return "package download failed";
        case FileIO::Outcome::SignatureMissing:
            return "signature download failed";
        case FileIO::Outcome::SignatureInvalid:
            return "signature not valid";
        case FileIO::Outcome::InstallerFailed:
            return "installer failed";
    }
    return "unknown";
}

// Used for comparing offers only, while the download keeps the full address: "p/a.apk?t=1" and
// "p/a.apk?t=2" both become "p/a.apk" and so count as one package.
QUrl withoutQuery(const QString& address) {
    return QUrl(address).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

// `offered` is lower than `running`; false when either is no version.
bool isLower(const QString& offered, const QString& running) {
    const std::optional<int> order = comparePackageVersions(offered, running);
    return order && *order < 0;
}

}  // namespace

// m_settings is declared before m_installer in the class and so is initialised first; the
// installer is built from that member, not from the parameter, which has been moved from by then.
// The last offer is loaded in the body because it needs the folder and the clock from the
// settings.
FileIO::FileIO(Settings settings, QObject* parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_installer(
          std::make_unique<OTAHelper>(m_settings.installerCommand, m_settings.installerTimeoutMs)) {
    _loadLastOffer();
}

// Defined here because the header only forward-declares OTAHelper and FileTransfer, and a
// unique_ptr needs the complete type to delete its object.
FileIO::~FileIO() = default;

QString FileIO::packageVersion() {
    return QString::fromLatin1(version::kVersion);
}

// A lower version also counts as offered here; checkForUpdate sorts out downgrades afterwards. The
// plain text comparison is the fallback for when no order can be computed.
bool FileIO::isUpdateOffered(const std::optional<SoftwareUpdate>& update, const QString& running) {
    if (!update || !update->filePath() || update->filePath()->isEmpty()) {
        return false;
    }
    if (!update->version()) {
        return true;
    }
    const std::optional<int> order = comparePackageVersions(*update->version(), running);
    return order ? *order != 0 : *update->version() != running;
}

QUrl FileIO::signatureUrl(const QUrl& packageUrl) {
    QUrl url = packageUrl;
    url.setPath(packageUrl.path() + QStringLiteral(".sig"));
    return url;
}

QString FileIO::folder() const {
    return m_settings.updateDir.isEmpty() ? Paths::updateDir() : m_settings.updateDir;
}

QString FileIO::packagePath() const {
    return folder() + QStringLiteral("/talvo.apk");
}

QString FileIO::unverifiedPath() const {
    return packagePath() + QStringLiteral(".unverified");
}

QString FileIO::signaturePath() const {
    return packagePath() + QStringLiteral(".sig");
}

QString FileIO::unverifiedSignaturePath() const {
    return unverifiedPath() + QStringLiteral(".sig");
}

QString FileIO::lastOfferPath() const {
    return folder() + QLatin1Char('/') + QLatin1String(kLastOfferFile);
}

const Clock& FileIO::_clock() const {
    return m_settings.clock != nullptr ? *m_settings.clock : systemClock();
}

std::int64_t FileIO::_nowMs() const {
    return _clock().monotonicMs();
}

// The memory is kept with the wall-clock time at which the procedure ended, and turned back into
// a point on the monotonic clock here; a time far in the future comes from a clock that was
// wrong then and would keep the offer blocked for longer than a day.
void FileIO::_loadLastOffer() {
    const QString path = lastOfferPath();
    QFile file(path);
    if (!file.exists()) {
        return;
    }
    const auto ignore = [&path](const QString& why) {
        qCWarning(lcUpdate).noquote()
            << QStringLiteral("the memory of the last update offer %1 is ignored: %2")
                   .arg(path, why);
    };
    if (!file.open(QIODevice::ReadOnly)) {
        ignore(file.errorString());
        return;
    }
    // One byte beyond the limit is enough to tell a file that is too large from one that fits
    // exactly.
    const QByteArray text = file.read(kMaxLastOfferBytes + 1);
    if (text.size() > kMaxLastOfferBytes) {
        ignore(QStringLiteral("larger than %1 bytes").arg(kMaxLastOfferBytes));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        ignore(error.error != QJsonParseError::NoError ? error.errorString()
                                                       : QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QLatin1String("version"));
    const QJsonValue address = object.value(QLatin1String("address"));
    const QJsonValue endedAt = object.value(QLatin1String("endedAt"));
    const QDateTime ended = QDateTime::fromString(endedAt.toString(), Qt::ISODateWithMs);
    const QUrl url(address.toString(), QUrl::StrictMode);
    if (!version.isString() || !address.isString() || !url.isValid() || !endedAt.isString() ||
        !ended.isValid()) {
        ignore(QStringLiteral("\"version\", \"address\" or \"endedAt\" missing or not valid"));
        return;
    }
    // Negative when the stored end lies ahead of the clock. An end two hours ago gives 7200000, so
    // atMs below lies that far before now and 22 of the 24 hours remain. atMs may come out
    // negative, which does no harm, as only differences are taken from it.
    const std::int64_t agoMs = _clock().now().toMSecsSinceEpoch() - ended.toMSecsSinceEpoch();
    if (-agoMs > kRetryAfterMs) {
        ignore(QStringLiteral("it ended at %1, more than 24 hours from now (the clock was wrong)")
                   .arg(endedAt.toString()));
        return;
    }
    m_lastTry = Tried{version.toString(), url, _nowMs() - agoMs};
}

// The end is written as the current wall-clock time, not as tried.atMs, because a monotonic
// reading means nothing after a restart; _end calls this right after setting atMs, so both stand
// for the same moment. A failure is only logged: m_lastTry still holds the offer back in this
// object.
void FileIO::_saveLastOffer(const Tried& tried) {
    const QString path = lastOfferPath();
    QJsonObject object;
    object.insert(QLatin1String("version"), tried.version);
    object.insert(QLatin1String("address"), tried.address.toString(QUrl::FullyEncoded));
    object.insert(QLatin1String("endedAt"), _clock().now().toUTC().toString(Qt::ISODateWithMs));
    // QSaveFile writes to a temporary file and replaces the old one in commit, so an interrupted
    // write leaves the earlier memory whole.
    QSaveFile file(path);
    if (!QDir().mkpath(folder()) || !file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(object).toJson()) < 0 || !file.commit()) {
        qCWarning(lcUpdate).noquote()
            << QStringLiteral("cannot keep the memory of the last update offer in %1: %2")
                   .arg(path, file.errorString());
    }
}

// The key is the offered version, so offers without one share the empty key. Each reason has a set
// of its own, which lets one version be reported for several reasons.
bool FileIO::_logOnce(QSet<QString>& logged, const QString& version, const QString& message) {
    if (logged.contains(version)) {
        return false;
    }
    logged.insert(version);
    qCWarning(lcUpdate).noquote() << message;
    return true;
}

// Read afresh at each call, so a version that is listed while the program runs is noticed. A file
// that cannot be opened gives an empty list and blocks nothing. Blank lines are dropped; otherwise
// an offer without a version would match one.
QStringList FileIO::_rolledBackVersions() const {
    QFile file(m_settings.failedVersionsFile.isEmpty() ? QString::fromLatin1(kFailedVersionsFile)
                                                       : m_settings.failedVersionsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList versions;
    for (const QByteArray& line : file.read(kMaxFailedVersionsBytes).split('\n')) {
        const QString version = QString::fromUtf8(line).trimmed();
        if (!version.isEmpty()) {
            versions << version;
        }
    }
    return versions;
}

// The order matters: the tests that rule an offer out come before the busy test, so their reason
// is logged even while a procedure runs. The version is the empty text when the offer has none;
// `shown` is its form for the log.
FileIO::Check FileIO::checkForUpdate(const std::optional<SoftwareUpdate>& update) {
    if (!isUpdateOffered(update)) {
        return Check::NotOffered;
    }
    const QString version = update->version().value_or(QString());
    const QString shown = version.isEmpty() ? QStringLiteral("(no version)") : version;
    const QString address = *update->filePath();

    if (!m_settings.allowDowngrades && isLower(version, packageVersion())) {
        _logOnce(m_loggedDowngrade, version,
                 QStringLiteral("update %1 offered, but it is older than the running %2: it is "
                                "not downloaded (downgrades are not allowed)")
                     .arg(shown, packageVersion()));
        return Check::Downgrade;
    }
    if (m_settings.publicKeyFile.isEmpty() || !QFileInfo(m_settings.publicKeyFile).isReadable() ||
        !m_installer->isConfigured()) {
        const QString missing = !m_installer->isConfigured() ? QStringLiteral("no installer")
                                                             : QStringLiteral("no publisher key");
        _logOnce(m_loggedCannotInstall, version,
                 QStringLiteral("update %1 offered, but it cannot be installed here (%2 is "
                                "configured): nothing is downloaded")
                     .arg(shown, missing));
        return Check::CannotInstall;
    }
    if (_rolledBackVersions().contains(version)) {
        _logOnce(m_loggedRolledBack, version,
                 QStringLiteral("update %1 offered, but it failed on this device and was rolled "
                                "back: it is never installed again; running %2")
                     .arg(shown, packageVersion()));
        return Check::RolledBack;
    }
    // Version and address must both match the last try. After 23 hours the difference is 82800000,
    // below 86400000, and the offer waits; at exactly 24 hours it goes ahead.
    const Tried offer{version, withoutQuery(address), _nowMs()};
    if (m_lastTry && m_lastTry->version == offer.version && m_lastTry->address == offer.address &&
        offer.atMs - m_lastTry->atMs < kRetryAfterMs) {
        _logOnce(m_loggedTriedRecently, version,
                 QStringLiteral("update %1 was tried less than 24 hours ago: tried again after "
                                "that, or when another one is offered")
                     .arg(shown));
        return Check::TriedRecently;
    }
    // Must come before m_pendingTry is set: that field belongs to the running procedure, and _end
    // would otherwise record the wrong offer as tried.
    if (m_running) {
        return Check::Busy;
    }
    m_loggedTriedRecently.remove(version);
    qCInfo(lcUpdate).noquote() << "update" << shown << "offered; running" << packageVersion();
    // Set before the call because _end reads it. A procedure started directly through
    // runInstallProcedure leaves it empty and therefore does not enter the 24-hour memory.
    m_pendingTry = offer;
    runInstallProcedure(address);
    return Check::Started;
}

std::unique_ptr<FileTransfer> FileIO::_transfer(const QUrl& url, const QString& target,
                                                qint64 maximumBytes) {
    FileTransfer::Options options;
    options.idleTimeoutMs = m_settings.idleTimeoutMs;
    options.minimumBytes = 1;
    options.maximumBytes = maximumBytes;
    return std::make_unique<FileTransfer>(url, target, options);
}

// Failures found here are queued to the event loop, and m_running stays set until then, so a call
// made in between still gets Busy. Being bound to this object, the queued calls are dropped if it
// is destroyed first, and `done` is then not called.
void FileIO::runInstallProcedure(const QString& url, std::function<void(Outcome)> done) {
    if (m_running) {
        // One procedure at a time: a second one would replace the files the first one's
        // installer may still be reading.
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done)] {
                if (done) {
                    done(Outcome::Busy);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    m_running = true;
    m_done = std::move(done);

    if (!QDir().mkpath(folder())) {
        qCWarning(lcUpdate) << "cannot create the update folder" << folder();
        QMetaObject::invokeMethod(
            this, [this] { _end(Outcome::FolderFailed); }, Qt::QueuedConnection);
        return;
    }
    // What an earlier procedure left: its installer has finished (procedures never overlap).
    for (const QString& old :
         {packagePath(), signaturePath(), unverifiedPath(), unverifiedSignaturePath()}) {
        // A leftover that cannot be deleted ends the procedure: QFile::rename does not overwrite,
        // so the moves in _install would fail on an old file at the final names.
        if (QFileInfo::exists(old) && !QFile::remove(old)) {
            qCWarning(lcUpdate) << "cannot delete the earlier download" << old;
            QMetaObject::invokeMethod(
                this, [this] { _end(Outcome::FolderFailed); }, Qt::QueuedConnection);
            return;
        }
    }

    const QUrl packageUrl(url);
    m_transferInFlight = _transfer(packageUrl, unverifiedPath(), m_settings.maxPackageBytes);
    connect(m_transferInFlight.get(), &FileTransfer::finished, this,
            [this, packageUrl](const FileTransfer::Result& result) {
                // The transfer is still emitting this signal, so it must not be deleted here.
                // Releasing it also empties the member: without that, the assignment in
                // _fetchSignature would delete the sender in the middle of its own signal.
                m_transferInFlight.release()->deleteLater();
                if (!result.ok) {
                    qCWarning(lcUpdate) << "update package not downloaded:" << result.error;
                    _end(Outcome::DownloadFailed);
                    return;
                }
                _fetchSignature(packageUrl);
            });
    m_transferInFlight->start();
}

void FileIO::_fetchSignature(const QUrl& packageUrl) {
    m_transferInFlight =
        _transfer(signatureUrl(packageUrl), unverifiedSignaturePath(), kMaxSignatureBytes);
    connect(m_transferInFlight.get(), &FileTransfer::finished, this,
            [this](const FileTransfer::Result& result) {
                m_transferInFlight.release()->deleteLater();
                if (!result.ok) {
                    qCWarning(lcUpdate) << "update signature not downloaded:" << result.error;
                    // The package is of no use without its signature, so it goes at once instead
                    // of waiting for the next procedure.
                    QFile::remove(unverifiedPath());
                    _end(Outcome::SignatureMissing);
                    return;
                }
                _verify();
            });
    m_transferInFlight->start();
}

// The check hashes the whole package: it runs on a pool thread with copies of its inputs, and its
// answer comes back through a watcher owned by this object, so that an object destroyed in the
// meantime is never called (the answer is then dropped; the next procedure removes the files).
void FileIO::_verify() {
    QFile signatureFile(unverifiedSignaturePath());
    QByteArray signature;
    // A file that cannot be opened leaves the signature empty; the verifier is still called and
    // gives the verdict.
    if (signatureFile.open(QIODevice::ReadOnly)) {
        signature = signatureFile.read(kMaxSignatureBytes);
        signatureFile.close();
    }
    using Verifier =
        std::function<PackageSignature::Outcome(const QString&, const QByteArray&, const QString&)>;
    const Verifier verifier =
        m_settings.verifier ? m_settings.verifier : Verifier(&PackageSignature::verify);
    // QPromise can only be moved, while the pool's task has to be copyable, so the task holds it
    // through a shared pointer.
    auto promise = std::make_shared<QPromise<PackageSignature::Outcome>>();
    auto* watcher = new QFutureWatcher<PackageSignature::Outcome>(this);
    // Connected before setFuture, so a check that ends quickly is not missed. The slot runs on
    // this object's thread and carries on with _install there.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QFuture<PackageSignature::Outcome> future = watcher->future();
        // A promise destroyed without a result cancels its future, and result() must not be called
        // on that; it then counts as a failed check.
        _install(future.resultCount() > 0
                     ? future.result()
                     : PackageSignature::Outcome{false, QStringLiteral("the check did not end")});
    });
    promise->start();
    watcher->setFuture(promise->future());
    QThreadPool::globalInstance()->start(
        [promise, verifier, path = unverifiedPath(), signature, key = m_settings.publicKeyFile] {
            PackageSignature::Outcome outcome;
            // An exception must not leave a pool thread, since that would end the program. It
            // becomes a failed check, so the package is refused.
            try {
                outcome = verifier(path, signature, key);
            } catch (const std::exception& e) {
                outcome = {false, QStringLiteral("the check failed: %1").arg(e.what())};
            } catch (...) {
                outcome = {false, QStringLiteral("the check failed")};
            }
            promise->addResult(outcome);
            promise->finish();
        });
}

void FileIO::_install(const PackageSignature::Outcome& check) {
    if (!check.valid) {
        qCWarning(lcUpdate) << "update package refused and deleted:" << check.reason;
        QFile::remove(unverifiedPath());
        QFile::remove(unverifiedSignaturePath());
        _end(Outcome::SignatureInvalid);
        return;
    }
    // Only verified bytes ever lie at the path the installer is given.
    if (!QFile::rename(unverifiedSignaturePath(), signaturePath()) ||
        !QFile::rename(unverifiedPath(), packagePath())) {
        qCWarning(lcUpdate) << "cannot move the verified package to" << packagePath();
        QFile::remove(unverifiedPath());
        QFile::remove(unverifiedSignaturePath());
        QFile::remove(signaturePath());
        _end(Outcome::FolderFailed);
        return;
    }
    m_installer->installOTA(packagePath(), [this](bool ok) {
        _end(ok ? Outcome::Installed : Outcome::InstallerFailed);
    });
}

// The single exit of a started procedure. State is cleared before anyone is told, so a slot of
// procedureEnded or `done` may start the next procedure: m_running is false by then, and m_done
// has been moved out, so a new callback stored there is not lost.
void FileIO::_end(Outcome outcome) {
    m_running = false;
    qCInfo(lcUpdate) << "update procedure ended:" << describe(outcome);
    // Empty when the procedure did not come from checkForUpdate; the last try then stays as it
    // was.
    if (m_pendingTry) {
        // The 24 hours count from the end of the procedure.
        m_pendingTry->atMs = _nowMs();
        m_lastTry = std::exchange(m_pendingTry, std::nullopt);
        _saveLastOffer(*m_lastTry);
    }
    std::function<void(Outcome)> done = std::move(m_done);
    m_done = nullptr;
    emit procedureEnded(outcome);
    if (done) {
        ErrorGuard::run("update done", [&] { done(outcome); });
    }
}

}  // namespace talvo
