// How videos are decoded and whether they keep up: the lines the monitor logs, in virtual time,
// the fallback from a failing hardware decoder to software (a fake hardware decoder), and the
// decoding path it names for the status line.
#include "core/playback/video_decoding_monitor.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <chrono>
#include <ostream>

#include "content_cycle_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// The monitor in virtual time, with a fake hardware decoder: its kind, and whether the player
// was told to use software.
class VideoDecodingMonitorTest : public ::testing::Test {
  protected:
    // The decoder kind is read through a lambda, so a test can change hardwareKind after the
    // monitor has been built.
    VideoDecodingMonitor::Services services() {
        return {&clock, &timers, [this] { return hardwareKind; }, [this] { ++softwareSwitches; },
                [this](const QString& decoding) { announced << decoding; }};
    }

    // Shows `frames` frames spread evenly over `ms`.
    void play(const QString& partition, std::uint64_t showing, int frames, std::int64_t ms,
              bool hardware = false) {
        // Each frame is reported before its wait, so the first shows at once and the clock stops
        // at the end of the last frame's time. The step is a whole number of milliseconds: 200
        // frames over 10'000 ms give 50 ms each, while an uneven division would end a little
        // early.
        for (int i = 0; i < frames; ++i) {
            monitor.frameShown(partition, showing, hardware);
            timers.advance(std::chrono::milliseconds(ms / frames));
        }
    }

    QStringList videoLines() const { return log.linesWith(QStringLiteral("video ")); }

    test::LogCapture log;
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    QString hardwareKind = QStringLiteral("VA-API");
    int softwareSwitches = 0;
    QStringList announced;
    // Declared after the clock, the timers and the values its callbacks use: services() takes
    // their addresses, and members are destroyed in reverse order, so the monitor goes before
    // them.
    VideoDecodingMonitor monitor{services()};
    const QString p1 = QStringLiteral("p1");
    const QString p2 = QStringLiteral("p2");
};

TEST_F(VideoDecodingMonitorTest, LogsTheDecoderAtTheFirstFrameAndTheFramesAtTheEnd) {
    monitor.started(p1, 1, QStringLiteral("clip"));
    monitor.frameRate(p1, 1, 25);
    EXPECT_TRUE(videoLines().isEmpty()) << "no decoder is known before a frame shows";
    // 10 s on screen at 25 frames a second, of which 200 frames showed.
    play(p1, 1, 200, 10'000);
    monitor.ended(p1, 1);
    // The second number is the time on screen multiplied by the frame rate, 10 s x 25 = 250, and
    // the first counts the frames reported.
    EXPECT_EQ(videoLines(), (QStringList{QStringLiteral("video clip: decoded by software"),
                                         QStringLiteral("video clip: 200 of 250 frames shown")}));
    EXPECT_EQ(softwareSwitches, 0);
}

struct DecoderCase {
    const char* name;
    bool hardware;
    const char* kind;  // what the platform names
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// its raw bytes. It has to stay in the namespace of DecoderCase to be found.
void PrintTo(const DecoderCase& c, std::ostream* out) {
    *out << c.name;
}

class DecoderNames : public VideoDecodingMonitorTest,
                     public ::testing::WithParamInterface<DecoderCase> {};

TEST_P(DecoderNames, NameTheDecoderOfTheFirstFrame) {
    hardwareKind = QString::fromUtf8(GetParam().kind);
    monitor.started(p1, 1, QStringLiteral("v"));
    monitor.frameShown(p1, 1, GetParam().hardware);
    // Later frames do not change what was said.
    monitor.frameShown(p1, 1, !GetParam().hardware);
    EXPECT_EQ(videoLines(), QStringList{QString::fromUtf8(GetParam().line)});
    // Takes everything from the fifth word on: "video v: decoded by VA-API" gives "VA-API", and "a
    // hardware decoder" stays whole. The status and the log thus have to use the same words.
    EXPECT_EQ(monitor.decodingOnScreen(), QString::fromUtf8(GetParam().line).section(' ', 4));
}

// The software case still has a platform kind set, which must be ignored for a frame that hardware
// did not decode. The empty kind checks the general wording used when the platform names nothing.
// Test names may not contain spaces, so the case names go through caseName.
INSTANTIATE_TEST_SUITE_P(
    Decoders, DecoderNames,
    ::testing::Values(DecoderCase{"software", false, "VA-API", "video v: decoded by software"},
                      DecoderCase{"vaapi", true, "VA-API", "video v: decoded by VA-API"},
                      DecoderCase{"vdpau", true, "VDPAU", "video v: decoded by VDPAU"},
                      DecoderCase{"unknown hardware", true, "",
                                  "video v: decoded by a hardware decoder"}),
    [](const auto& param) { return test::caseName(param.param.name); });

TEST_F(VideoDecodingMonitorTest, ALongVideoLogsItsFramesOnceAnHourAndTheRestAtItsEnd) {
    monitor.started(p1, 1, QStringLiteral("film"));
    monitor.frameRate(p1, 1, 30);
    monitor.frameShown(p1, 1, false);
    // 2.5 hours at 30 frames a second, one frame in a hundred dropped: frames come in batches
    // of 297 each 10 s (the first batch one short, as the first frame came above).
    for (int i = 0; i < 900; ++i) {
        for (int f = 0; f < (i == 0 ? 296 : 297); ++f) {
            monitor.frameShown(p1, 1, false);
        }
        // Advancing after the batch puts its frames before the hourly line: batch 360 is counted
        // in full when the clock reaches 3600 s.
        timers.advance(10s);
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("frames shown")).size(), 2) << "one line an hour";
    monitor.ended(p1, 1);
    // Each line covers only the time since the one before. An hour has 360 batches, 360 x 297 =
    // 106920 frames, of 3600 x 30 = 108000 expected; the last half hour has 180 batches, 53460 of
    // 54000.
    EXPECT_EQ(videoLines(),
              (QStringList{QStringLiteral("video film: decoded by software"),
                           QStringLiteral("video film: 106920 of 108000 frames shown"),
                           QStringLiteral("video film: 106920 of 108000 frames shown"),
                           QStringLiteral("video film: 53460 of 54000 frames shown")}));
    // Nothing more once it has ended.
    timers.advance(std::chrono::hours(2));
    EXPECT_EQ(videoLines().size(), 4);
}

TEST_F(VideoDecodingMonitorTest, AShowingWithoutFramesOrFrameRateSaysSo) {
    monitor.started(p1, 1, QStringLiteral("black"));
    timers.advance(5s);
    monitor.ended(p1, 1);
    // The same partition gets a new showing number, which keeps this video's frames apart from
    // those of the one before.
    monitor.started(p1, 2, QStringLiteral("norate"));
    play(p1, 2, 50, 2'000);
    monitor.ended(p1, 2);
    // Without a frame there is no decoder to name, so "black" gets a single line. Without a rate
    // no expected number can be worked out, so the time is given instead: 50 steps of 40 ms make
    // 2.0 s.
    EXPECT_EQ(videoLines(),
              (QStringList{QStringLiteral("video black: no frame shown"),
                           QStringLiteral("video norate: decoded by software"),
                           QStringLiteral("video norate: 50 frames shown in 2.0 s (frame rate "
                                          "unknown)")}));
}

TEST_F(VideoDecodingMonitorTest, AFailingHardwareDecoderFallsBackToSoftwareOnce) {
    monitor.started(p1, 1, QStringLiteral("clip"));
    monitor.frameRate(p1, 1, 25);
    play(p1, 1, 50, 2'000, true);
    EXPECT_EQ(announced, QStringList{QStringLiteral("VA-API")});
    // True tells the caller to play the item again. The monitor also closes the showing here, so
    // its frame count, 2 s x 25 = 50, is logged before the line about the failure.
    EXPECT_TRUE(monitor.failed(p1, 1, QStringLiteral("decoder lost its device")));
    EXPECT_TRUE(monitor.softwareOnly());
    EXPECT_EQ(softwareSwitches, 1);
    // The empty text says that no video is being decoded on screen between the failure and the
    // replay's first frame.
    EXPECT_EQ(announced, (QStringList{QStringLiteral("VA-API"), QString()}));
    // The showing is over for the monitor: its end adds nothing.
    monitor.ended(p1, 1);
    // The same item again, now in software.
    monitor.started(p1, 2, QStringLiteral("clip"));
    play(p1, 2, 25, 1'000, false);
    EXPECT_FALSE(monitor.failed(p1, 2, QStringLiteral("broken file")))
        << "software has no fallback";
    // The replay has a decoder line but no frame count: a software failure, unlike the hardware
    // one, does not close the showing.
    EXPECT_EQ(videoLines(),
              (QStringList{QStringLiteral("video clip: decoded by VA-API"),
                           QStringLiteral("video clip: 50 of 50 frames shown"),
                           QStringLiteral("video clip: hardware decoding failed (decoder lost its "
                                          "device): software from now"),
                           QStringLiteral("video clip: decoded by software")}));
    EXPECT_EQ(softwareSwitches, 1);
}

TEST_F(VideoDecodingMonitorTest, AFailureBeforeAnyHardwareFrameIsNoFallback) {
    monitor.started(p1, 1, QStringLiteral("clip"));
    // Falling back needs a hardware frame in that showing. The three calls cover a showing with no
    // frame, one with a software frame and one that was never started.
    EXPECT_FALSE(monitor.failed(p1, 1, QStringLiteral("no such file")));
    monitor.frameShown(p1, 1, false);
    EXPECT_FALSE(monitor.failed(p1, 1, QStringLiteral("decode error")));
    EXPECT_FALSE(monitor.failed(p2, 9, QStringLiteral("unknown showing")));
    EXPECT_FALSE(monitor.softwareOnly());
    EXPECT_EQ(softwareSwitches, 0);
}

TEST_F(VideoDecodingMonitorTest, TheStatusNamesThePathsOfTheVideosOnScreen) {
    monitor.started(p1, 1, QStringLiteral("a"));
    monitor.started(p2, 1, QStringLiteral("b"));
    monitor.frameShown(p1, 1, true);
    monitor.frameShown(p2, 1, false);
    EXPECT_EQ(monitor.decodingOnScreen(), QStringLiteral("VA-API, software"));
    monitor.ended(p1, 1);
    EXPECT_EQ(monitor.decodingOnScreen(), QStringLiteral("software"));
    monitor.ended(p2, 1);
    EXPECT_EQ(monitor.decodingOnScreen(), QString());
    // There is one announcement per change of the text. The two started calls add none, because a
    // video has no decoding path until its first frame.
    EXPECT_EQ(announced, (QStringList{QStringLiteral("VA-API"), QStringLiteral("VA-API, software"),
                                      QStringLiteral("software"), QString()}));
}

TEST(VideoDecoderKind, NamedByTheDriverTheProcessLoaded) {
    const QStringList common{QStringLiteral("/usr/lib/x86_64-linux-gnu/libva.so.2.1700.0"),
                             QStringLiteral("/usr/lib/x86_64-linux-gnu/libvdpau.so.1.0.0"),
                             QStringLiteral("/usr/lib/x86_64-linux-gnu/libavcodec.so.59")};
    EXPECT_EQ(VideoDecodingMonitor::hardwareKindFromModules(common), QString())
        << "the libraries alone are loaded by every ffmpeg user";
    // The common list already holds both libva and libvdpau, so each answer from here on has to
    // come from the one driver path added to it.
    EXPECT_EQ(VideoDecodingMonitor::hardwareKindFromModules(
                  common + QStringList{QStringLiteral("/usr/lib/x86_64-linux-gnu/dri/"
                                                      "iHD_drv_video.so")}),
              QStringLiteral("VA-API"));
    // The driver's file name begins like the library's own; what follows "libvdpau" tells them
    // apart, "_radeonsi" here against ".so" in the common list.
    EXPECT_EQ(VideoDecodingMonitor::hardwareKindFromModules(
                  common + QStringList{QStringLiteral("/usr/lib/x86_64-linux-gnu/vdpau/"
                                                      "libvdpau_radeonsi.so.1.0.0")}),
              QStringLiteral("VDPAU"));
    EXPECT_EQ(VideoDecodingMonitor::hardwareKindFromModules(
                  common + QStringList{QStringLiteral("/usr/lib/x86_64-linux-gnu/libcuda.so.1")}),
              QStringLiteral("CUDA"));
}

// The cycle tells the monitor of its videos, and plays a video again after the hardware fallback.
class CycleWithMonitor : public test::Cycle {
  protected:
    // Hides the base version, so startWatched hands the cycle the same services with the monitor
    // added.
    ContentCycleServices services() {
        ContentCycleServices result = Cycle::services();
        result.videoMonitor = &monitor;
        return result;
    }
    // The rows have to be added before this call: the cycle starts at once, and the tests read the
    // first showing straight afterwards.
    ContentCycle& startWatched() {
        cycle = std::make_unique<ContentCycle>(QStringLiteral("p1"), schedule, view, services());
        cycle->startContentCycle();
        return *cycle;
    }

    test::LogCapture log;
    int softwareSwitches = 0;
    // No announcement callback is given; these tests read the log and decodingOnScreen instead.
    VideoDecodingMonitor monitor{{&clock,
                                  &timers,
                                  [] { return QStringLiteral("VDPAU"); },
                                  [this] { ++softwareSwitches; },
                                  {}}};
};

TEST_F(CycleWithMonitor, AHardwareFailurePlaysTheSameItemAgainInSoftware) {
    add({{"v", "VIDEO", "30"}, {"a", "IMAGE", "5"}});
    startWatched();
    const std::uint64_t first = view->lastShown().showingId;
    // The opened length, 20 s, decides when the play ends, not the 30 in the row.
    cycle->videoOpened(first, 20'000);
    cycle->videoFrameRate(first, 25);
    for (int i = 0; i < 25; ++i) {
        cycle->videoFrameShown(first, true);
    }
    // The 25 frames came without the clock moving; this second makes 25 the expected number as
    // well.
    timers.advance(1s);
    cycle->videoFailed(first, QStringLiteral("device lost"));
    EXPECT_EQ(softwareSwitches, 1);
    ASSERT_EQ(view->lastWhat(), "video");
    const std::uint64_t again = view->lastShown().showingId;
    // The replay has its own showing number, so late calls from the failed player cannot be taken
    // for it.
    EXPECT_NE(again, first);
    EXPECT_EQ(view->lastShown().row.contentId, "v");
    // The replay is the same play: one "Play Started", one "Play Finished".
    cycle->videoOpened(again, 20'000);
    cycle->videoFrameRate(again, 25);
    cycle->videoFrameShown(again, false);
    timers.advance(20s);
    // The video failed at 1 s and the replay runs its full 20 s from there, hence the finish at
    // 21.
    EXPECT_EQ(events,
              (QStringList{QStringLiteral("0 Play Started v"), QStringLiteral("21 Play Finished v"),
                           QStringLiteral("21 Play Started a")}));
    // The replay is counted from zero: one frame was reported in 20 s at 25 a second, so 1 of 500.
    EXPECT_EQ(log.linesWith(QStringLiteral("video v")),
              (QStringList{QStringLiteral("video v: decoded by VDPAU"),
                           QStringLiteral("video v: 25 of 25 frames shown"),
                           QStringLiteral("video v: hardware decoding failed (device lost): "
                                          "software from now"),
                           QStringLiteral("video v: decoded by software"),
                           QStringLiteral("video v: 1 of 500 frames shown")}));
}

TEST_F(CycleWithMonitor, ASoftwareFailureWhilePlayingEndsByTheTimerAsBefore) {
    add({{"v", "VIDEO", "30"}, {"a", "IMAGE", "5"}});
    startWatched();
    const std::uint64_t id = view->lastShown().showingId;
    cycle->videoOpened(id, 8'000);
    cycle->videoFrameShown(id, false);
    cycle->videoFailed(id, QStringLiteral("decode error"));
    EXPECT_EQ(view->lastShown().showingId, id) << "no replay";
    // Software has nothing to fall back to, so the cycle keeps the showing and its timer, and the
    // next item starts at 8 s as if nothing had failed.
    timers.advance(8s);
    EXPECT_EQ(events,
              (QStringList{QStringLiteral("0 Play Started v"), QStringLiteral("8 Play Finished v"),
                           QStringLiteral("8 Play Started a")}));
    EXPECT_EQ(softwareSwitches, 0);
}

TEST_F(CycleWithMonitor, FramesOfAnEarlierShowingAreNotCounted) {
    add({{"v", "VIDEO", "30"}, {"w", "VIDEO", "30"}});
    startWatched();
    const std::uint64_t first = view->lastShown().showingId;
    cycle->videoOpened(first, 4'000);
    cycle->videoFrameRate(first, 10);
    cycle->videoFrameShown(first, false);
    timers.advance(4s);
    const std::uint64_t second = view->lastShown().showingId;
    ASSERT_NE(second, first);
    // It carries the first showing's number although the second is on screen. Counted by partition
    // alone, it would make w's line say 2 of 20.
    cycle->videoFrameShown(first, true);  // late, from the player below
    cycle->videoFrameRate(second, 10);
    cycle->videoFrameShown(second, false);
    timers.advance(2s);
    // Destroying the cycle ends its current showing for the monitor too. That logs w after 2 s, 20
    // frames expected at 10 a second, and takes it out of the status.
    cycle.reset();  // the partition leaves the screen
    EXPECT_EQ(log.linesWith(QStringLiteral("frames shown")),
              (QStringList{QStringLiteral("video v: 1 of 40 frames shown"),
                           QStringLiteral("video w: 1 of 20 frames shown")}));
    EXPECT_EQ(monitor.decodingOnScreen(), QString());
}

}  // namespace
}  // namespace talvo
