// Per-frame figures of the playback screen: the player's own QML module and C++ screens run in
// this process (wired as talvo-player wires them) against the development backend, and a few
// pixels of every rendered frame are read back on the render thread, right after the scene graph
// has drawn it and before it is swapped to the screen. Prints figures; asserts nothing.
//
//   bench_screen_frames gaps [--cycles N]   frames showing neither item around each switch
//   bench_screen_frames due [--lead S]      first frame of a schedule's layout vs its due second
#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimeZone>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/playback/video_decoding_monitor.h"
#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/startup/paths.h"
#include "core/startup/player_config.h"
#include "core/startup/start_sequence.h"
#include "core/telemetry/activity_log.h"
#include "screen_bench_world.h"
#include "support/qt_test_app.h"
#include "ui/app_fonts.h"
#include "ui/app_frame.h"
#include "ui/guarded_application.h"
#include "ui/image_providers.h"
#include "ui/partition_screen.h"

namespace {

using talvo::bench::Json;
using talvo::bench::ScreenBenchWorld;

// Flushes after each line, because stdout into a pipe or file is block-buffered and figures
// already printed would be lost if the process ended abruptly.
void line(const QString& text) {
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Returns the number that follows the name. The fallback covers a missing name and a name that is
// the last argument; text that is not a number gives 0, not the fallback.
int intOption(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

// One rendered frame: when it was drawn and the colour names at the sample points.
struct Frame {
    // Milliseconds since the epoch, so a frame can be set against a schedule's due time by plain
    // subtraction.
    qint64 wallMs = 0;
    // One name per sample point, in the order the points were given to the sampler; the analysis
    // below treats names[0] as the middle of the screen.
    std::vector<std::string> names;
};

// Reads the sample points of every frame the window renders, on the render thread.
class FrameSampler {
  public:
    // Points are in the window's device-independent pixels; sample() scales them. The direct
    // connection makes sample() run on the thread that emits afterRendering, where the GL context
    // is current. A queued call would arrive on the window's thread, without that context and
    // after the frame had gone.
    FrameSampler(QQuickWindow* window, std::vector<QPoint> points)
        : m_window(window), m_points(std::move(points)) {
        m_connection = QObject::connect(
            window, &QQuickWindow::afterRendering, window, [this] { sample(); },
            Qt::DirectConnection);
    }
    // The connected lambda holds this, so the connection has to end with the sampler. Both runs
    // declare the sampler after the player, so it is destroyed first, while the window still
    // exists.
    ~FrameSampler() { QObject::disconnect(m_connection); }
    FrameSampler(const FrameSampler&) = delete;
    FrameSampler& operator=(const FrameSampler&) = delete;

    // Returns a copy made under the lock, so the caller can go through the frames while the render
    // thread keeps appending. Each call copies everything sampled so far.
    std::vector<Frame> frames() {
        QMutexLocker lock(&m_mutex);
        return m_frames;
    }

  private:
    void sample() {
        // Without a current OpenGL context there is nothing to read from, and the frame is left
        // out instead of being recorded with invented colours. main() selects the OpenGL backend
        // for this reason.
        QOpenGLContext* context = QOpenGLContext::currentContext();
        if (context == nullptr) {
            return;
        }
        Frame frame;
        // The scene graph records its commands and runs them later: flush them before reading.
        m_window->beginExternalCommands();
        QOpenGLFunctions* gl = context->functions();
        // glReadPixels counts in physical pixels, so the points are scaled. At a ratio of 2, the
        // point (960, 540) is read at x = 1920, and the window height of 1080 becomes 2160.
        const qreal ratio = m_window->effectiveDevicePixelRatio();
        const int height = static_cast<int>(m_window->height() * ratio);
        for (const QPoint& p : m_points) {
            // A read that fails leaves the array as it is, so the sample is then taken as 0, 0, 0.
            unsigned char rgba[4] = {0, 0, 0, 0};
            // OpenGL counts rows from the bottom and Qt from the top, hence the flip. With a
            // height of 1080 and a ratio of 1, y = 270 is read from row 1080 - 1 - 270 = 809.
            gl->glReadPixels(static_cast<int>(p.x() * ratio),
                             height - 1 - static_cast<int>(p.y() * ratio), 1, 1, GL_RGBA,
                             GL_UNSIGNED_BYTE, rgba);
            frame.names.push_back(talvo::bench::colourName(rgba[0], rgba[1], rgba[2]));
        }
        m_window->endExternalCommands();
        // Taken after the reads, which wait until the GPU has finished drawing, so the time
        // includes the drawing of the frame and the cost of reading it back.
        frame.wallMs = talvo::bench::wallMs();
        // Only the append is under the lock; the slow reads above are done without it, so they
        // never hold up frames().
        QMutexLocker lock(&m_mutex);
        m_frames.push_back(std::move(frame));
    }

    QQuickWindow* m_window;
    std::vector<QPoint> m_points;
    QMetaObject::Connection m_connection;
    // Guards m_frames, the one member that both threads use after construction while it still
    // changes.
    QMutex m_mutex;
    std::vector<Frame> m_frames;
};

// The player's screens in this process, made as talvo-player makes them.
class InProcessPlayer {
  public:
    // Call it once, before window() or screen() is used. A bad configuration or a failed Main.qml
    // is printed and gives false; otherwise the result is that of the start sequence, whose
    // callback builds the screens. Errors in MyApp.qml leave that callback as exceptions.
    bool start(const QString& configFile, const QString& dataDir) {
        try {
            m_config = talvo::loadPlayerConfig(configFile);
        } catch (const talvo::ConfigError& error) {
            line(QStringLiteral("bad configuration: ") + QString::fromUtf8(error.what()));
            return false;
        }
        // Set before the QML is loaded and the start sequence runs, so that paths asked for from
        // there on already lie in this run's directory.
        talvo::Paths::setDataDir(dataDir);
        talvo::addImageProviders(m_engine);
        m_engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Talvo/qml/Main.qml")));
        // A QML file that fails to load leaves the list of root objects empty. The window belongs
        // to the engine; m_window only borrows it.
        m_window = m_engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(m_engine.rootObjects().first());
        if (m_window == nullptr) {
            line(QStringLiteral("the user interface failed to load"));
            return false;
        }
        m_window->setGeometry(m_window->screen()->geometry());
        m_window->showFullScreen();
        return m_startSequence.run(m_config, [this] {
            talvo::AppFonts::load();
            // Made before the frame and the screen because both take a plain pointer to it.
            m_activityLog = std::make_unique<talvo::ActivityLog>(
                talvo::ElasticClient::Settings{m_config.app.elasticUrl,
                                               m_config.app.elasticLogUserName,
                                               m_config.app.elasticLogPassword},
                talvo::ActivityLog::Services{&m_clock, &m_timers, {}});
            m_frame = std::make_unique<talvo::AppFrame>(talvo::AppFrame::Services{
                &m_clock, &m_timers, m_activityLog.get(), QUrl(m_config.connectivityProbeUrl)});
            m_screen = std::make_unique<talvo::PartitionScreen>(talvo::PartitionScreen::Services{
                &m_clock, &m_timers, m_activityLog.get(), &m_config, &m_videoMonitor});
            QQmlComponent component(&m_engine,
                                    QUrl(QStringLiteral("qrc:/qt/qml/Talvo/qml/MyApp.qml")));
            if (component.isError()) {
                throw std::runtime_error(component.errorString().toStdString());
            }
            // The two objects are given as initial properties, so they are already set when the
            // bindings are first evaluated. Setting them after creation would let the bindings run
            // against null first.
            auto* app = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
                {{QStringLiteral("frame"), QVariant::fromValue<QObject*>(m_frame.get())},
                 {QStringLiteral("playback"), QVariant::fromValue<QObject*>(m_screen.get())}}));
            if (app == nullptr) {
                throw std::runtime_error(component.errorString().toStdString());
            }
            // The QObject parent settles ownership and the parent item settles where it is drawn;
            // an item with only the first would exist but never appear.
            app->setParent(m_window);
            m_app = app;
            app->setParentItem(m_window->contentItem());
            // Started last, when the QML that listens to the frame is in place and on the window.
            m_frame->start();
        });
    }

    ~InProcessPlayer() {
        // The QML item goes first, because its bindings refer to m_frame and m_screen, which are
        // destroyed only after this body. If start() failed early, the pointer is null and the
        // delete does nothing.
        delete m_app.data();  // the activity log, destroyed after it, writes what it holds
    }

    QQuickWindow* window() const { return m_window; }
    // Null until the start sequence's callback has built the screen.
    talvo::PartitionScreen* screen() const { return m_screen.get(); }

  private:
    // The order of these members matters, as they are destroyed from last to first. The screen,
    // the frame and the log hold plain pointers to what stands above them: the configuration, the
    // clock, the timers, the video monitor and, for the first two, the log.
    talvo::PlayerConfig m_config;
    QQmlApplicationEngine m_engine;
    QQuickWindow* m_window = nullptr;
    talvo::SystemClock m_clock;
    talvo::QtTimerFactory m_timers;
    // Counts the frames of the videos as the player does.
    talvo::VideoDecodingMonitor m_videoMonitor{{&m_clock, &m_timers, {}, {}, {}}};
    std::unique_ptr<talvo::ActivityLog> m_activityLog;
    std::unique_ptr<talvo::AppFrame> m_frame;
    std::unique_ptr<talvo::PartitionScreen> m_screen;
    // Becomes null by itself if the window, its parent, deletes the item first, which prevents a
    // second delete in the destructor.
    QPointer<QQuickItem> m_app;
    talvo::StartSequence m_startSequence;
};

void pause(int ms) {
    // The condition is never true, so the wait lasts its full time. The player lives on this same
    // thread, so a plain sleep here would stop it as well.
    talvo::test::waitFor([] { return false; }, ms);
}

// Prints the frames as runs of equal samples: what each point showed, how many frames, from when.
void printRuns(const std::vector<Frame>& frames) {
    // Each pass takes the longest stretch i to j - 1 with the same names at every point. Frames at
    // 1000, 1016 and 1033 ms with equal names, then a change at 1050, print as x3 from 0 ms to 33
    // ms, and the next run starts at 50 ms.
    size_t i = 0;
    while (i < frames.size()) {
        size_t j = i;
        while (j < frames.size() && frames[j].names == frames[i].names) {
            ++j;
        }
        QString names;
        for (const std::string& n : frames[i].names) {
            names += QString::fromStdString(n) + QLatin1Char(' ');
        }
        line(QStringLiteral("run: %1 x%2 from %3 ms to %4 ms")
                 .arg(names)
                 .arg(j - i)
                 .arg(frames[i].wallMs - frames.front().wallMs)
                 .arg(frames[j - 1].wallMs - frames.front().wallMs));
        i = j;
    }
}

// Prints the first showings that the player logged to the backend's search endpoint, in order.
void printPlayLog(ScreenBenchWorld& world, qint64 origin) {
    const auto reply = world.backend().request("GET", "/__admin/documents");
    // Parsing is told not to throw: an unreadable reply gives a discarded value, which is not an
    // array, so the loop below goes over nothing.
    const Json all = Json::parse(reply.body, nullptr, false);
    int printed = 0;
    for (const Json& entry : all.is_array() ? all : Json::array()) {
        // An entry may be the document itself or wrap it in a "document" field; both forms are
        // accepted.
        const Json& doc = entry.contains("document") ? entry["document"] : entry;
        const std::string activity = doc.value("activityType", "");
        // rfind from position 0 tests for the prefix. The counter moves only for entries that pass
        // it, so the limit is twelve printed showings, not twelve documents.
        if (activity.rfind("Play", 0) != 0 || ++printed > 12) {
            continue;
        }
        const QString at = QString::fromStdString(doc.value("currentTime", ""));
        // The caller passes the first frame's time as origin, so these offsets are on the same
        // scale as those of printRuns. A time that cannot be parsed is shown as -1 ms.
        const QDateTime when = QDateTime::fromString(at, Qt::ISODateWithMs);
        line(QStringLiteral("play log: %1 %2 at %3 (%4 ms)")
                 .arg(QString::fromStdString(activity),
                      QString::fromStdString(doc.value("contentId", "")), at)
                 .arg(when.isValid() ? when.toMSecsSinceEpoch() - origin : -1));
    }
}

// --- Gaps between items ---------------------------------------------------------------------

// The colour of each item in the cycle and its kind.
struct Shown {
    std::string colour;
    const char* kind;
};

// Collects first and analyses afterwards: content files, backend and player are set up, frames
// pile up in the sampler for the whole run, and a single copy is then walked once. Returns 1 when
// the setup fails or no item ever showed; bad frames do not change the status.
int runGaps(ScreenBenchWorld& world, const QStringList& args) {
    const int cycles = intOption(args, QStringLiteral("--cycles"), 6);
    // image -> image -> video -> video -> (again) image: every kind of switch once per cycle.
    const std::vector<Shown> cycle{
        {"red", "image"}, {"green", "image"}, {"blue", "video"}, {"yellow", "video"}};
    if (!world.addImage(QStringLiteral("red.png"), QColor(255, 0, 0)) ||
        !world.addImage(QStringLiteral("green.png"), QColor(0, 255, 0)) ||
        !world.addVideo(QStringLiteral("blue.mp4"), QStringLiteral("blue"), 3) ||
        !world.addVideo(QStringLiteral("yellow.mp4"), QStringLiteral("yellow"), 3)) {
        line(QStringLiteral("cannot make the content files"));
        return 1;
    }
    // The durations add up to 2 + 2 + 3 + 3 = 10 seconds, the length of a cycle that the wait
    // below relies on. A change here must be carried over to it.
    const Json items = Json::array({ScreenBenchWorld::imageItem("g-red", "red.png", 2),
                                    ScreenBenchWorld::imageItem("g-green", "green.png", 2),
                                    ScreenBenchWorld::videoItem("g-blue", "blue.mp4", 3),
                                    ScreenBenchWorld::videoItem("g-yellow", "yellow.mp4", 3)});
    if (!world.start(Json::array({ScreenBenchWorld::fullScreenSchedule("gaps", items)}))) {
        return 1;
    }
    InProcessPlayer player;
    if (!player.start(world.configFile(), world.dataDir())) {
        return 1;
    }
    // The middle of the screen and two points halfway to opposite corners.
    FrameSampler sampler(player.window(), {{960, 540}, {480, 270}, {1440, 810}});
    const std::set<std::string> itemColours{"red", "green", "blue", "yellow"};
    // Wait for the first item, then for the cycles.
    QElapsedTimer clock;
    clock.start();
    // Looks only at the middle point of the newest frame. Red stays for 2 seconds and the check
    // comes about every 100 ms, so it is not missed between two checks. After 60 seconds the run
    // goes on regardless, and the check on first further down reports it if nothing was shown.
    while (clock.elapsed() < 60000) {
        const auto frames = sampler.frames();
        if (!frames.empty() && frames.back().names[0] == "red") {
            break;
        }
        pause(100);
    }
    // Ten seconds per cycle and one more for the last switch: the default of 6 cycles waits 61000
    // ms.
    pause(cycles * 10000 + 1000);
    const std::vector<Frame> frames = sampler.frames();

    if (args.contains(QStringLiteral("--runs"))) {
        printRuns(frames);
        printPlayLog(world, frames.empty() ? 0 : frames.front().wallMs);
    }
    // From the first frame of an item on: every frame in which any sample point shows no item
    // colour is a bad one; frames between two item colours belong to that switch.
    size_t first = 0;
    // Any item colour at the middle point starts the analysis, not just red. If there is none,
    // first ends up equal to the number of frames.
    while (first < frames.size() && itemColours.count(frames[first].names[0]) == 0) {
        ++first;
    }
    // One entry per kind of switch, plus "within" entries for interruptions of a single item. In
    // those, switches and worstGapMs stay 0, and switchesWithBadFrames counts the interruptions.
    struct SwitchFigures {
        int switches = 0;
        int badFrames = 0;
        int switchesWithBadFrames = 0;
        qint64 worstGapMs = 0;  // from the last frame of the old item to the first of the new
        // Counts sample points, not frames: one frame that is black at all three points adds 3.
        std::map<std::string, int> badNames;
    };
    // The key joins the kinds, not the colours: red to green counts as "image -> image", and
    // yellow back to red as "video -> image".
    std::map<std::string, SwitchFigures> bySwitch;
    std::map<std::string, std::string> kindOf;
    for (const Shown& s : cycle) {
        kindOf[s.colour] = s.kind;
    }
    // The item of the last good frame; empty until there has been one.
    std::string current;
    qint64 lastFrameOfCurrent = 0;
    // Bad frames wait here until the next good frame, since only that one tells whether they fell
    // in a switch or interrupted the same item.
    int pendingBad = 0;
    std::map<std::string, int> pendingNames;
    size_t analysed = 0;
    for (size_t i = first; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        // A good frame shows one and the same item colour at every point. A frame that is half red
        // and half green is therefore bad too, though it adds nothing to pendingNames; a line can
        // report bad frames and still say "none" for the colours.
        bool allItem = true;
        for (const std::string& n : f.names) {
            allItem = allItem && itemColours.count(n) > 0 && n == f.names[0];
        }
        ++analysed;
        if (!allItem) {
            ++pendingBad;
            for (const std::string& n : f.names) {
                if (itemColours.count(n) == 0) {
                    ++pendingNames[n];
                }
            }
            continue;
        }
        const std::string& now = f.names[0];
        // Red last seen at 2000 ms, two black frames, then green at 2050 ms gives one switch, 2
        // bad frames and a gap of 50 ms. Even a switch without bad frames has a gap of one frame
        // interval, about 16 ms at 60 Hz.
        if (!current.empty() && now != current) {
            SwitchFigures& s = bySwitch[kindOf[current] + " -> " + kindOf[now]];
            ++s.switches;
            s.badFrames += pendingBad;
            s.switchesWithBadFrames += pendingBad > 0 ? 1 : 0;
            s.worstGapMs = std::max(s.worstGapMs, f.wallMs - lastFrameOfCurrent);
            for (const auto& [name, count] : pendingNames) {
                s.badNames[name] += count;
            }
        } else if (pendingBad > 0) {
            // The same item is back after the bad frames. Bad frames before the first good one
            // also land here, under the kind of that first item, because current is still empty.
            SwitchFigures& s = bySwitch["within " + kindOf[now]];
            s.badFrames += pendingBad;
            ++s.switchesWithBadFrames;
            for (const auto& [name, count] : pendingNames) {
                s.badNames[name] += count;
            }
        }
        pendingBad = 0;
        pendingNames.clear();
        current = now;
        lastFrameOfCurrent = f.wallMs;
    }
    line(QStringLiteral("gaps: %1 rendered frames sampled (3 points each), %2 from the first item "
                        "on, over %3 s; loadavg %4")
             .arg(frames.size())
             .arg(analysed)
             .arg(frames.empty() || first >= frames.size()
                      ? 0.0
                      : static_cast<double>(frames.back().wallMs - frames[first].wallMs) / 1000.0,
                  0, 'f', 1)
             .arg(talvo::bench::loadAverage()));
    // Checked after the summary line, so the number of sampled frames is printed even when no item
    // appeared.
    if (first >= frames.size()) {
        line(QStringLiteral("gaps: the first item never showed"));
        return 1;
    }
    for (const auto& [what, s] : bySwitch) {
        QString names;
        for (const auto& [name, count] : s.badNames) {
            names += QStringLiteral(" %1x%2").arg(QString::fromStdString(name)).arg(count);
        }
        line(QStringLiteral("gaps: %1: %2 switches, %3 frames showing neither item (in %4 "
                            "switches; colours:%5), longest time between the old item's last "
                            "frame and the new one's first: %6 ms")
                 .arg(QString::fromStdString(what))
                 .arg(s.switches)
                 .arg(s.badFrames)
                 .arg(s.switchesWithBadFrames)
                 .arg(names.isEmpty() ? QStringLiteral(" none") : names)
                 .arg(s.worstGapMs));
    }
    // No good frame followed these, so they could not be assigned to a switch and are reported on
    // their own.
    if (pendingBad > 0) {
        line(QStringLiteral("gaps: %1 frames without an item at the end of the run")
                 .arg(pendingBad));
    }
    return 0;
}

// --- The layout on screen at the due second -------------------------------------------------

int runDue(ScreenBenchWorld& world, const QStringList& args) {
    // One schedule per run: the player ends a schedule and starts the next one only after its
    // schedules are chosen again (a fetch), so back-to-back schedules in one run would measure
    // the fetch period instead.
    const int count = 1;
    // Has to leave the player enough time to start and choose its schedules. The due time is cut
    // to a whole second: at 1000.4 s a lead of 25 gives 1025.0 s, so the real lead is up to one
    // second shorter than asked.
    const int lead = intOption(args, QStringLiteral("--lead"), 25);
    // In seconds; sets both the schedule's end and how long frames are collected after the due
    // second.
    const int length = 10;
    const std::vector<std::pair<std::string, QColor>> colours{
        {"red", QColor(255, 0, 0)},       {"green", QColor(0, 255, 0)},
        {"blue", QColor(0, 0, 255)},      {"yellow", QColor(255, 255, 0)},
        {"magenta", QColor(255, 0, 255)}, {"cyan", QColor(0, 255, 255)}};
    // Whole seconds: the first schedule starts `lead` seconds after the scenario is loaded.
    const qint64 firstDue = (talvo::bench::wallMs() / 1000 + lead) * 1000;
    Json schedules = Json::array();
    std::vector<qint64> due;
    for (int i = 0; i < count; ++i) {
        const auto& [name, colour] = colours[static_cast<size_t>(i) % colours.size()];
        const QString file = QString::fromStdString(name) + QStringLiteral(".png");
        world.addImage(file, colour);
        const qint64 start = firstDue + static_cast<qint64>(i) * length * 1000;
        due.push_back(start);
        // Qt::ISODate writes no milliseconds. Nothing is lost, as every time passed in is a
        // multiple of 1000.
        const auto iso = [](qint64 ms) {
            return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
                .toString(Qt::ISODate)
                .toStdString();
        };
        // The item's 600 seconds far exceed the schedule's 10, so no change of item can fall
        // inside the measurement.
        schedules.push_back(ScreenBenchWorld::fullScreenSchedule(
            "due-" + std::to_string(i),
            Json::array({ScreenBenchWorld::imageItem("d-" + name, file.toStdString(), 600)}),
            iso(start), iso(start + length * 1000)));
    }
    if (!world.start(schedules)) {
        return 1;
    }
    InProcessPlayer player;
    if (!player.start(world.configFile(), world.dataDir())) {
        return 1;
    }
    FrameSampler sampler(player.window(), {{960, 540}, {200, 200}, {1720, 880}});
    // When the screen's adapter learns of the new layout: splits the delay into deciding and
    // drawing.
    std::vector<qint64> layoutChanges;
    // The times come from the same clock as the frames' times, so the two can be subtracted from
    // each other.
    if (player.screen() != nullptr) {
        QObject::connect(player.screen(), &talvo::PartitionScreen::layoutChanged, player.screen(),
                         [&layoutChanges] { layoutChanges.push_back(talvo::bench::wallMs()); });
    }
    // One second past the end of the last schedule, so a layout that comes late but within its
    // schedule is still sampled.
    const qint64 end = due.back() + length * 1000 + 1000;
    while (talvo::bench::wallMs() < end) {
        pause(200);
    }
    const std::vector<Frame> frames = sampler.frames();
    if (args.contains(QStringLiteral("--runs"))) {
        printRuns(frames);
    }
    line(QStringLiteral("due: %1 rendered frames sampled; loadavg %2")
             .arg(frames.size())
             .arg(talvo::bench::loadAverage()));
    for (int i = 0; i < count; ++i) {
        const std::string& name = colours[static_cast<size_t>(i) % colours.size()].first;
        // Stays -1 when no frame qualifies; real times are positive.
        qint64 shown = -1;
        for (const Frame& f : frames) {
            // Frames from up to 5 seconds before the due second are admitted, so a layout shown
            // too early comes out as a negative figure instead of being hidden.
            if (f.wallMs < due[static_cast<size_t>(i)] - 5000) {
                continue;
            }
            // Every point must have the colour, so a layout that is only partly drawn does not
            // count as shown.
            bool all = true;
            for (const std::string& n : f.names) {
                all = all && n == name;
            }
            if (all) {
                shown = f.wallMs;
                break;
            }
        }
        if (shown < 0) {
            line(QStringLiteral("due: schedule %1 (%2): never on screen")
                     .arg(i)
                     .arg(QString::fromStdString(name)));
        } else {
            line(QStringLiteral("due: schedule %1 (%2) due %3: first frame with its layout %4 ms "
                                "after the due second")
                     .arg(i)
                     .arg(QString::fromStdString(name))
                     .arg(QDateTime::fromMSecsSinceEpoch(due[static_cast<size_t>(i)],
                                                         QTimeZone::utc())
                              .toString(Qt::ISODateWithMs))
                     .arg(shown - due[static_cast<size_t>(i)]));
            // Takes the first change in the same 5-second margin. With the due second at 0, a
            // change at 40 ms and the frame at 56 ms, it prints 40 and 16: the time to decide,
            // then the time to draw.
            for (const qint64 change : layoutChanges) {
                if (change >= due[static_cast<size_t>(i)] - 5000) {
                    line(QStringLiteral("due: the screen's layout changed %1 ms after the due "
                                        "second, %2 ms before that frame")
                             .arg(change - due[static_cast<size_t>(i)])
                             .arg(shown - change));
                    break;
                }
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Read from argv directly, because the application object must not exist yet: the environment
    // and the graphics API below have to be set first.
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != QLatin1String("gaps") && mode != QLatin1String("due")) {
        std::fprintf(stderr, "usage: %s gaps [--cycles N] [--runs] | due [--lead S] [--runs]\n",
                     argv[0]);
        return 2;
    }
    ScreenBenchWorld world;
    // Before the application is constructed, since Qt reads its environment variables at that
    // point.
    world.applyPlayerEnvironment();
    // Pixels are read back with OpenGL.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    talvo::GuardedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("talvo-player"));
    // Taken from the application, which has already removed the options that Qt handles itself.
    const QStringList args = app.arguments();
    const int status = mode == QLatin1String("gaps") ? runGaps(world, args) : runDue(world, args);
    // By now the player is gone, being a local of the run function, so the world is stopped only
    // after its client has shut down.
    world.stop();
    return status;
}
