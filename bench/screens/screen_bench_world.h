#pragma once

#include <QColor>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/activated_player_world.h"
#include "support/dev_backend_process.h"

namespace talvo::bench {

using Json = nlohmann::ordered_json;

// Milliseconds since the epoch, from the system clock (shared with child processes).
qint64 wallMs();

// The one-minute load average of the machine, as /proc/loadavg gives it.
QString loadAverage();

// Colour names of what a point shows: videos come back through a colour conversion, so only the
// dominant channels count. "black" is dark on every channel, "other" anything else.
std::string colourName(int r, int g, int b);

// What the screen benchmarks play against: a temporary folder with content files (solid-colour
// images and videos), the development backend serving schedules for one activated device, the
// player's configuration and a data folder seeded as if activation happened in an earlier run.
class ScreenBenchWorld {
  public:
    ScreenBenchWorld();
    ~ScreenBenchWorld();
    ScreenBenchWorld(const ScreenBenchWorld&) = delete;
    ScreenBenchWorld& operator=(const ScreenBenchWorld&) = delete;

    // A solid picture `name` (png) in the files folder.
    bool addImage(const QString& name, const QColor& colour, int width = 640, int height = 360);
    // A solid-colour H.264 video without sound of `seconds`, made by ffmpeg.
    bool addVideo(const QString& name, const QString& colour, int seconds);

    // Starts the backend with `schedules` (compact form), seeds the data folder and writes the
    // configuration. False with the reason printed on failure.
    bool start(const Json& schedules);

    // Stops the backend (also done on destruction).
    void stop();

    QString configFile() const { return m_world.configFile(); }
    QString dataDir() const { return m_world.dataDir(); }
    QString filesDir() const { return m_world.filesDir(); }
    test::DevBackendProcess& backend() { return m_backend; }

    // Schedule and item builders in the backend's compact form.
    static Json fullScreenSchedule(const std::string& id, const Json& items,
                                   const std::string& start = "-1m",
                                   const std::string& end = "+1d");
    static Json imageItem(const std::string& id, const std::string& file, int seconds);
    static Json videoItem(const std::string& id, const std::string& file, int seconds);

    // The environment that the player (in this process or a child) gets: the X platform, the
    // ffmpeg media backend, and no sound server, so that videos play silent.
    QProcessEnvironment playerEnvironment() const;
    // The same applied to this process (before the application object exists).
    void applyPlayerEnvironment() const;

  private:
    QTemporaryDir m_dir;
    test::ActivatedPlayerWorld m_world;
    test::DevBackendProcess m_backend;
    bool m_started = false;
};

// The real player (talvo-player) as a child process, its output kept. It runs in a process group
// of its own, ended with it, and dies with this program.
class PlayerChild {
  public:
    PlayerChild() = default;
    ~PlayerChild();
    PlayerChild(const PlayerChild&) = delete;
    PlayerChild& operator=(const PlayerChild&) = delete;

    static QString playerBinary();

    bool start(const ScreenBenchWorld& world);
    // Runs the event loop until the output holds `text`; false when it ended or time ran out.
    bool waitForOutput(const QString& text, int timeoutMs);
    void stop();
    qint64 pid() const;
    bool running() const;
    const QString& output() const { return m_output; }

  private:
    std::unique_ptr<QProcess> m_process;
    QString m_output;
};

// CPU time (user + system) of a process in clock ticks, or -1.
qint64 cpuTicks(qint64 pid);
// Memory of a process in KiB (smaps_rollup), -1 when unknown: the proportional set size, the
// resident set size, and the private (unshared) part, which other processes do not change.
struct MemoryUse {
    qint64 pssKiB = -1;
    qint64 rssKiB = -1;
    qint64 privateKiB = -1;
};
MemoryUse memoryUse(qint64 pid);

}  // namespace talvo::bench
