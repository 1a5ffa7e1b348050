#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <memory>

class QProcess;

namespace talvo {

// The hand-off to the platform's installer, the channel "OverTheAirUpdated" with its method
// "install" and the argument map {"path": package path}. On this platform the channel runs the
// configured installer command: the program with its arguments and the package path appended as
// one more argument, never through a shell, so no character of the path is interpreted. The call
// completes when the installer has exited; its output goes to the player's own. An installer that
// must outlive the player (one that restarts it) hands its work to something outside the
// player's process group, as the package's installer does (it queues the package for the update
// service of the system).
class OTAHelper : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kChannel = "OverTheAirUpdated";
    static constexpr const char* kInstallMethod = "install";
    static constexpr int kDefaultTimeoutMs = 30 * 60 * 1000;

    // `installerCommand`: program first, then its arguments. Empty: no installer is configured.
    explicit OTAHelper(QStringList installerCommand, int timeoutMs = kDefaultTimeoutMs,
                       QObject* parent = nullptr);
    // An installer still running is ended.
    ~OTAHelper() override;

    bool isConfigured() const;
    bool isRunning() const;

    // Invokes "install" with {"path": path}; `done(true)` once the installer has exited with
    // status 0. When it cannot be started, fails, or runs longer than the time-out (it is then
    // ended), writes "Error installing update: " and the reason to the log and `done(false)`.
    void installOTA(const QString& path, std::function<void(bool ok)> done);

    // The channel call itself: `done` gets "" on success, else the platform error. Never calls
    // `done` from inside this call.
    void invokeMethod(const QString& method, const QVariantMap& arguments,
                      std::function<void(const QString& error)> done);

  private:
    void finish(const QString& error);

    QStringList m_command;
    int m_timeoutMs;
    std::unique_ptr<QProcess> m_process;
    QTimer m_deadline;
    std::function<void(const QString&)> m_done;
};

}  // namespace talvo
