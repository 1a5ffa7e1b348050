#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "core/model/software_update.h"

namespace talvo {

class FileTransfer;

// The over-the-air update: after each completed schedule fetch the offered version is compared
// with the running one; when they differ, the package is downloaded into the update folder as
// "talvo.apk", its detached signature ("<package address>.sig", raw signature bytes over the
// package) is fetched and checked against the configured publisher key, and only a package that
// passes is handed to the installer (OTAHelper). A package that fails the check, or whose
// signature cannot be had, is deleted. Lives on the main thread.
class FileIO : public QObject {
    Q_OBJECT

  public:
    enum class Outcome {
        Installed,         // the installer was started
        Busy,              // a procedure was under way already; this one did nothing
        FolderFailed,      // the update folder could not be made or the old package removed
        DownloadFailed,    // the package could not be downloaded
        SignatureMissing,  // the signature could not be downloaded
        SignatureInvalid,  // the signature did not verify (or no key is configured)
        InstallerFailed,   // the installer could not be started
    };

    struct Settings {
        QString publicKeyFile;         // PEM public key of the publisher
        QStringList installerCommand;  // program and arguments; the package path is appended
        QString updateDir;             // empty: Paths::updateDir()
        int idleTimeoutMs = 60'000;    // a download with no byte for this long fails
    };

    explicit FileIO(Settings settings, QObject* parent = nullptr);
    ~FileIO() override;

    // The running version: the plain version text, without the build number.
    static QString packageVersion();
    // True when the record offers a package (a file address) of another version than `running`
    // (plain text comparison; a missing version counts as different).
    static bool isUpdateOffered(const std::optional<SoftwareUpdate>& update,
                                const QString& running = packageVersion());
    // The address of the package's detached signature: its path followed by ".sig", the query
    // kept.
    static QUrl signatureUrl(const QUrl& packageUrl);

    // The update check after a completed fetch: runs the procedure when an update is offered.
    // `done` runs when the procedure has ended, or at once when nothing is offered.
    void checkForUpdate(const std::optional<SoftwareUpdate>& update, std::function<void()> done);

    // Downloads, verifies and hands on the package at `url`. Never throws; `done` gets the
    // outcome (later, never from inside this call).
    void runInstallProcedure(const QString& url, std::function<void(Outcome)> done = {});

    QString packagePath() const;
    bool isRunning() const { return m_running; }

  signals:
    void procedureEnded(talvo::FileIO::Outcome outcome);

  private:
    void _fetchSignature(const QUrl& packageUrl);
    void _verifyAndInstall();
    void _end(Outcome outcome);
    std::unique_ptr<FileTransfer> _transfer(const QUrl& url, const QString& target,
                                            qint64 maximumBytes);
    QString folder() const;
    QString signaturePath() const;

    Settings m_settings;
    std::unique_ptr<FileTransfer> m_transferInFlight;
    std::function<void(Outcome)> m_done;
    bool m_running = false;
};

}  // namespace talvo
