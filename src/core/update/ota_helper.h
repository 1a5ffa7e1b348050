#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace talvo {

// The hand-off to the platform's installer, the channel "OverTheAirUpdated" with its method
// "install" and the argument map {"path": package path}. On this platform the channel starts the
// configured installer command: the program with its arguments and the package path appended as
// one more argument, detached from the player (the installer may replace and restart it) and never
// through a shell, so no character of the path is interpreted.
class OTAHelper {
  public:
    static constexpr const char* kChannel = "OverTheAirUpdated";
    static constexpr const char* kInstallMethod = "install";

    // `installerCommand`: program first, then its arguments. Empty: no installer is configured.
    explicit OTAHelper(QStringList installerCommand);

    // Invokes "install" with {"path": path}. When the installer cannot be started, writes
    // "Error installing update: " and the reason to the log and gives false.
    bool installOTA(const QString& path) const;

    // The channel call itself; `error` gets the platform error when it gives false.
    bool invokeMethod(const QString& method, const QVariantMap& arguments,
                      QString* error = nullptr) const;

    // Id of the last installer process started (0 before any).
    qint64 lastProcessId() const { return m_lastPid; }

  private:
    QStringList m_command;
    mutable qint64 m_lastPid = 0;
};

}  // namespace talvo
