#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"

namespace talvo {

// How the videos on screen are decoded, and whether they keep up. The view reports each showing
// of a video (its start, its frame rate, every frame it shows with whether the frame came from a
// hardware decoder, a failure, its end); this object decides what to log:
//   "video <id>: decoded by <software|VA-API|VDPAU|...>" once the first frame has shown,
//   "video <id>: N of M frames shown" when the showing ends, and each hour for a long one (M:
//     the frame rate times the seconds shown since the last such line),
//   "video <id>: hardware decoding failed (<reason>): software from now", after which every
//     later video is decoded in software and the failed showing is played again.
// It also names the decoding path of the videos on screen for the service's status line. Lives
// on the main thread.
class VideoDecodingMonitor {
  public:
    static constexpr std::chrono::hours kFramesLineInterval{1};

    struct Services {
        const Clock* clock = nullptr;    // required (its monotonic time)
        TimerFactory* timers = nullptr;  // required
        // Names the hardware decoder that gives frames now ("VA-API", "VDPAU"); "" when it
        // cannot be told.
        std::function<QString()> hardwareKind;
        // From now on, players made later decode in software.
        std::function<void()> useSoftware;
        // The decoding path of the videos on screen changed (see decodingOnScreen()).
        std::function<void(const QString&)> decodingChanged;
    };

    // Throws std::invalid_argument without a clock or timers.
    explicit VideoDecodingMonitor(Services services);
    VideoDecodingMonitor(const VideoDecodingMonitor&) = delete;
    VideoDecodingMonitor& operator=(const VideoDecodingMonitor&) = delete;

    // A showing is named by its partition and the cycle's showing id.
    void started(const QString& partitionId, std::uint64_t showingId, const QString& contentId);
    // Frames per second of the showing's video; unknown (0) until told.
    void frameRate(const QString& partitionId, std::uint64_t showingId, double framesPerSecond);
    void frameShown(const QString& partitionId, std::uint64_t showingId, bool hardware);
    // The player failed while playing the showing. True when its frames came from a hardware
    // decoder: the fallback to software is taken, and the caller plays the item again.
    bool failed(const QString& partitionId, std::uint64_t showingId, const QString& reason);
    void ended(const QString& partitionId, std::uint64_t showingId);

    bool softwareOnly() const { return m_softwareOnly; }
    // "software", "VA-API", "VA-API, software" (videos of several partitions, in order of their
    // start); "" while no video shows a frame.
    QString decodingOnScreen() const;

    // The hardware decoder named by the libraries that a process has mapped (the lines of
    // /proc/<pid>/maps, or any list of paths): "VA-API" for a VA driver, "VDPAU" for a VDPAU
    // driver, "CUDA" for NVIDIA's; "" when none is.
    static QString hardwareKindFromModules(const QStringList& paths);

  private:
    struct Showing {
        QString contentId;
        double framesPerSecond = 0;
        bool decoderKnown = false;
        bool hardware = false;
        QString decoder;
        std::uint64_t order = 0;
        // Since the last frames line: frames shown, and when it began (monotonic ms; -1 until
        // the first frame).
        std::int64_t frames = 0;
        std::int64_t sinceMs = -1;
        TimerPtr hourly;
    };
    using Key = std::pair<QString, std::uint64_t>;

    Showing* find(const QString& partitionId, std::uint64_t showingId);
    void logFrames(Showing& showing);
    void announce();

    Services m_services;
    std::map<Key, Showing> m_showings;
    std::uint64_t m_nextOrder = 0;
    bool m_softwareOnly = false;
    QString m_lastAnnounced;
};

}  // namespace talvo
