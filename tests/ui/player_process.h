#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace talvo::test {

// A GUI application on the X display, so that tests can look at what the player draws there.
QGuiApplication& guiApp();

// The whole X screen as it is now.
QImage grabScreen();

// Grabs the screen until `holds` is true of it or `timeoutMs` passes; gives the last picture.
QImage waitForScreen(const std::function<bool(const QImage&)>& holds, int timeoutMs);

// Whether two colours agree within `tolerance` per channel (the renderer smooths edges).
bool near(const QColor& a, const QColor& b, int tolerance = 24);

// Writes a player configuration whose backend, search cluster and connectivity probe are an
// address where nothing answers: the player stays on its activation page. False when it cannot.
bool writeUnreachableBackendConfig(const QString& path);

// The real player (talvo-player) as a child process on the X display, its diagnostics collected.
// It cannot outlive this object nor the test program: it is stopped and waited for on destruction
// and before another start, runs in a process group of its own that goes with it, and the system
// kills it when the test program dies.
class PlayerProcess {
  public:
    PlayerProcess() = default;
    ~PlayerProcess();  // stops it if it still runs
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // Starts it with a configuration file and a data folder, with `extraEnvironment` over this
    // process's environment and `extraArguments` after its own; false when it could not start.
    bool start(const QString& configFile, const QString& dataDir,
               const QProcessEnvironment& extraEnvironment = {},
               const QStringList& extraArguments = {});
    // Waits until its output holds `text` (false when it ended or the time ran out first).
    bool waitForOutput(const QString& text, int timeoutMs);
    // SIGTERM, then waits (SIGKILL after `timeoutMs`); gives its exit code, or -1 when it crashed
    // or had to be killed. Whatever is left in its process group is killed.
    int stop(int timeoutMs = 15000);

    bool running() const;
    qint64 pid() const;
    // The web engine's page renderers among its descendants now. Renderers are forked from the
    // engine's zygote and keep its command line: they are the engine's processes whose parent is
    // one of the engine's processes too.
    std::vector<qint64> webRenderers() const;
    const QString& output() const { return m_output; }

  private:
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;  // of the last start, until it is stopped
    QString m_output;
};

}  // namespace talvo::test
