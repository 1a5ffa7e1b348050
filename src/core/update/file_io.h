#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/model/software_update.h"
#include "core/update/package_signature.h"

namespace talvo {

class Clock;
class FileTransfer;
class OTAHelper;

// The over-the-air update: after each completed schedule fetch the offered version is compared
// with the running one (in Debian's version order); when it is higher, the package is downloaded
// into the update folder (at most `maxPackageBytes`), its detached signature ("<package
// address>.sig", raw signature bytes over the package) is fetched and checked against the
// configured publisher key on a worker thread, and only a package that passes is handed to the
// installer (OTAHelper). Lives on the main thread; the check never holds it.
//
// The package stays under a name of its own ("talvo.apk.unverified") until its signature has
// verified; only then is it renamed to "talvo.apk" (its signature beside it as "talvo.apk.sig",
// so that an installer can check it again). A procedure lasts until the installer has exited,
// and a second one is refused while one runs: the file the installer reads is never touched
// before it has finished with it.
//
// Nothing is downloaded for an offer that cannot be installed: a version lower than the running
// one (unless downgrades are allowed), without a publisher key or an installer, or a version that
// the installer rolled back on this device (listed in the failed-versions file). Each of these is
// logged once per offered version. A version and address whose procedure has ended (installed or
// failed) are not tried again for 24 hours, unless a different one is offered; that memory is
// kept in the update folder ("last-offer.json"), so that a restart does not try it again either.
class FileIO : public QObject {
    Q_OBJECT

  public:
    enum class Outcome {
        Installed,         // the installer ran and exited with success
        Busy,              // a procedure was under way already; this one did nothing
        FolderFailed,      // the update folder could not be made or the old package removed
        DownloadFailed,    // the package could not be downloaded
        SignatureMissing,  // the signature could not be downloaded
        SignatureInvalid,  // the signature did not verify (or no key is configured)
        InstallerFailed,   // the installer could not be started, failed or did not finish
    };

    // What the update check did with an offer.
    enum class Check {
        NotOffered,     // no record, no address, or the running version
        Downgrade,      // a version lower than the running one, and downgrades are not allowed
        CannotInstall,  // no publisher key or no installer is configured
        RolledBack,     // the installer rolled this version back on this device
        TriedRecently,  // this version and address were tried less than 24 hours ago
        Busy,           // a procedure is under way
        Started,        // a procedure has been started
    };

    static constexpr qint64 kDefaultMaxPackageBytes = 512LL * 1024 * 1024;

    struct Settings {
        QString publicKeyFile;         // PEM public key of the publisher
        QStringList installerCommand;  // program and arguments; the package path is appended
        QString updateDir;             // empty: Paths::updateDir()
        // Versions the installer rolled back, one a line; empty: kFailedVersionsFile.
        QString failedVersionsFile;
        int idleTimeoutMs = 60'000;  // a download with no byte for this long fails
        qint64 maxPackageBytes = kDefaultMaxPackageBytes;  // a larger package is not downloaded
        bool allowDowngrades = false;             // offers of a lower version are downloaded too
        int installerTimeoutMs = 30 * 60 * 1000;  // an installer still running then is ended
        const Clock* clock = nullptr;             // absent: the system clock
        // Checks a downloaded package; called on a worker thread. Absent: PackageSignature::verify.
        std::function<PackageSignature::Outcome(
            const QString& packagePath, const QByteArray& signature, const QString& publicKeyFile)>
            verifier;
    };

    // Where the package's installer (packaging/install-update) lists the versions it rolled back.
    static constexpr const char* kFailedVersionsFile =
        "/var/lib/talvo-player-update/failed-versions";
    static constexpr std::int64_t kRetryAfterMs = 24LL * 60 * 60 * 1000;
    // The memory of the last ended offer, in the update folder.
    static constexpr const char* kLastOfferFile = "last-offer.json";

    explicit FileIO(Settings settings, QObject* parent = nullptr);
    ~FileIO() override;

    // The running version: the plain version text, without the build number.
    static QString packageVersion();
    // True when the record offers a package (a file address) of another version than `running`.
    // Versions are equal as Debian orders them ("1.0" and "0:1.0-0" are one version); a missing
    // version, or a text that is no version, counts as different unless it is the same text.
    static bool isUpdateOffered(const std::optional<SoftwareUpdate>& update,
                                const QString& running = packageVersion());
    // The address of the package's detached signature: its path followed by ".sig", the query
    // kept.
    static QUrl signatureUrl(const QUrl& packageUrl);

    // The update check after a completed fetch: starts the procedure when an installable update
    // is offered, and returns without waiting for it.
    Check checkForUpdate(const std::optional<SoftwareUpdate>& update);

    // Downloads, verifies and hands on the package at `url`. Never throws; `done` gets the
    // outcome (later, never from inside this call).
    void runInstallProcedure(const QString& url, std::function<void(Outcome)> done = {});

    QString packagePath() const;
    bool isRunning() const { return m_running; }

  signals:
    void procedureEnded(talvo::FileIO::Outcome outcome);

  private:
    struct Tried {
        QString version;
        QUrl address;  // without its query (a signed address changes with every offer)
        std::int64_t atMs = 0;
    };

    void _fetchSignature(const QUrl& packageUrl);
    void _verify();
    void _install(const PackageSignature::Outcome& check);
    void _loadLastOffer();
    void _saveLastOffer(const Tried& tried);
    void _end(Outcome outcome);
    std::unique_ptr<FileTransfer> _transfer(const QUrl& url, const QString& target,
                                            qint64 maximumBytes);
    bool _logOnce(QSet<QString>& logged, const QString& version, const QString& message);
    QStringList _rolledBackVersions() const;
    const Clock& _clock() const;
    std::int64_t _nowMs() const;
    QString folder() const;
    QString unverifiedPath() const;
    QString signaturePath() const;
    QString unverifiedSignaturePath() const;
    QString lastOfferPath() const;

    Settings m_settings;
    std::unique_ptr<OTAHelper> m_installer;
    std::unique_ptr<FileTransfer> m_transferInFlight;
    std::function<void(Outcome)> m_done;
    bool m_running = false;
    std::optional<Tried> m_pendingTry;  // the offer the running procedure came from
    std::optional<Tried> m_lastTry;     // the last offer whose procedure ended
    QSet<QString> m_loggedDowngrade;
    QSet<QString> m_loggedCannotInstall;
    QSet<QString> m_loggedRolledBack;
    QSet<QString> m_loggedTriedRecently;
};

}  // namespace talvo
