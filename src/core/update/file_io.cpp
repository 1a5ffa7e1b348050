#include "core/update/file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <utility>

#include "core/backend/file_transfer.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/startup/paths.h"
#include "core/update/ota_helper.h"
#include "core/update/package_signature.h"
#include "core/version.h"

namespace talvo {
namespace {

constexpr qint64 kMaxSignatureBytes = 64 * 1024;

const char* describe(FileIO::Outcome outcome) {
    switch (outcome) {
        case FileIO::Outcome::Installed:
            return "installer started";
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
            return "installer not started";
    }
    return "unknown";
}

}  // namespace

FileIO::FileIO(Settings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)) {}

FileIO::~FileIO() = default;

QString FileIO::packageVersion() {
    return QString::fromLatin1(version::kVersion);
}

bool FileIO::isUpdateOffered(const std::optional<SoftwareUpdate>& update, const QString& running) {
    if (!update || !update->filePath() || update->filePath()->isEmpty()) {
        return false;
    }
    return !update->version() || *update->version() != running;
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

QString FileIO::signaturePath() const {
    return packagePath() + QStringLiteral(".sig");
}

void FileIO::checkForUpdate(const std::optional<SoftwareUpdate>& update,
                            std::function<void()> done) {
    if (!isUpdateOffered(update)) {
        if (done) {
            done();
        }
        return;
    }
    qCInfo(lcUpdate) << "version" << update->version().value_or(QStringLiteral("(none)"))
                     << "offered; running" << packageVersion();
    runInstallProcedure(*update->filePath(), [done = std::move(done)](Outcome) {
        if (done) {
            done();
        }
    });
}

std::unique_ptr<FileTransfer> FileIO::_transfer(const QUrl& url, const QString& target,
                                                qint64 maximumBytes) {
    FileTransfer::Options options;
    options.idleTimeoutMs = m_settings.idleTimeoutMs;
    options.minimumBytes = 1;
    options.maximumBytes = maximumBytes;
    return std::make_unique<FileTransfer>(url, target, options);
}

void FileIO::runInstallProcedure(const QString& url, std::function<void(Outcome)> done) {
    if (m_running) {
        // Two fetches completing close together must not write the same package at once.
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
    for (const QString& old : {packagePath(), signaturePath()}) {
        if (QFileInfo::exists(old) && !QFile::remove(old)) {
            qCWarning(lcUpdate) << "cannot delete the earlier download" << old;
            QMetaObject::invokeMethod(
                this, [this] { _end(Outcome::FolderFailed); }, Qt::QueuedConnection);
            return;
        }
    }

    const QUrl packageUrl(url);
    m_transferInFlight = _transfer(packageUrl, packagePath(), -1);
    connect(m_transferInFlight.get(), &FileTransfer::finished, this,
            [this, packageUrl](const FileTransfer::Result& result) {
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
    m_transferInFlight = _transfer(signatureUrl(packageUrl), signaturePath(), kMaxSignatureBytes);
    connect(m_transferInFlight.get(), &FileTransfer::finished, this,
            [this](const FileTransfer::Result& result) {
                m_transferInFlight.release()->deleteLater();
                if (!result.ok) {
                    qCWarning(lcUpdate) << "update signature not downloaded:" << result.error;
                    QFile::remove(packagePath());
                    _end(Outcome::SignatureMissing);
                    return;
                }
                _verifyAndInstall();
            });
    m_transferInFlight->start();
}

void FileIO::_verifyAndInstall() {
    QFile signatureFile(signaturePath());
    QByteArray signature;
    if (signatureFile.open(QIODevice::ReadOnly)) {
        signature = signatureFile.readAll();
        signatureFile.close();
    }
    QFile::remove(signaturePath());
    const PackageSignature::Outcome check =
        PackageSignature::verify(packagePath(), signature, m_settings.publicKeyFile);
    if (!check.valid) {
        qCWarning(lcUpdate) << "update package refused and deleted:" << check.reason;
        QFile::remove(packagePath());
        _end(Outcome::SignatureInvalid);
        return;
    }
    const OTAHelper installer(m_settings.installerCommand);
    _end(installer.installOTA(packagePath()) ? Outcome::Installed : Outcome::InstallerFailed);
}

void FileIO::_end(Outcome outcome) {
    m_running = false;
    qCInfo(lcUpdate) << "update procedure ended:" << describe(outcome);
    std::function<void(Outcome)> done = std::move(m_done);
    m_done = nullptr;
    emit procedureEnded(outcome);
    if (done) {
        ErrorGuard::run("update done", [&] { done(outcome); });
    }
}

}  // namespace talvo
