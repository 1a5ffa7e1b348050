// Screen figures of the real player (talvo-player) as a process under X, against the development
// backend: cold start against a bare Qt Quick window, CPU while one image shows, and memory over
// a long run of images and videos. Prints figures; asserts nothing.
//
//   bench_screen_process coldstart [--runs N]
//   bench_screen_process cpu [--seconds S] [--player-log FILE]
//   bench_screen_process memory [--content web] [--minutes M] [--early E] [--player-log FILE]
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRasterWindow>
#include <QScreen>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

#include "screen_bench_world.h"
#include "support/qt_test_app.h"
#include "support/web_content_fixtures.h"

namespace {

using talvo::bench::Json;
using talvo::bench::PlayerChild;
using talvo::bench::ScreenBenchWorld;

// The value is the argument right after the first occurrence of the name. A missing name, or a
// name that stands last with nothing after it, gives the fallback; a value that is not a number
// gives 0 from toInt, not the fallback.
int intOption(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

// Flushes after each line because stdout is block-buffered when it goes to a pipe or a file; a
// long memory run then still shows its minutes as they pass.
void line(const QString& text) {
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

// The process and every process below it.
std::vector<qint64> processTree(qint64 root) {
    // The list is its own work queue: children found for tree[i] go to the end and are looked up
    // in turn, so grandchildren are reached too. The loop goes by index because push_back may move
    // the storage. The root is always in the result, even when it has no children.
    std::vector<qint64> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number) {
                continue;
            }
            // A process can end between the listing of /proc and this open; it is then simply left
            // out.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray text = stat.readAll();
            // The second field of stat is the command name in parentheses, and it may itself hold
            // spaces or parentheses, so the split begins after the last ')'. From "12 (a b) S 7
            // ..." remains "S 7 ...": fields[0] is the state and fields[1] the parent's pid, 7.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toLongLong() == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// Sums the figures over the whole tree, which is read afresh on each call because children come
// and go. RSS counts a shared page once in each process that maps it, so its sum can exceed the
// memory really in use; PSS divides such pages among their users.
talvo::bench::MemoryUse treeMemory(qint64 root) {
    talvo::bench::MemoryUse total{0, 0, 0};
    for (const qint64 pid : processTree(root)) {
        const auto use = talvo::bench::memoryUse(pid);
        // A negative figure counts as 0, so one process without a reading cannot lower the sum of
        // the others.
        total.pssKiB += std::max<qint64>(use.pssKiB, 0);
        total.rssKiB += std::max<qint64>(use.rssKiB, 0);
        total.privateKiB += std::max<qint64>(use.privateKiB, 0);
    }
    return total;
}

// Writes what the player printed to the file given with --player-log.
void keepPlayerLog(const QStringList& args, const PlayerChild& player) {
    // Without the option, or with no file name after it, nothing is written. Opening with
    // WriteOnly empties a file that already exists.
    const qsizetype at = args.indexOf(QStringLiteral("--player-log"));
    if (at >= 0 && at + 1 < args.size()) {
        QFile log(args[at + 1]);
        if (log.open(QIODevice::WriteOnly)) {
            log.write(player.output().toLocal8Bit());
        }
    }
}

// The condition never comes true, so waitFor runs to its time limit.
void pause(int ms) {
    talvo::test::waitFor([] { return false; }, ms);
}

// --- CPU while one image shows -------------------------------------------------------------

int runCpu(const QStringList& args) {
    // Measures the player process alone, as the CPU time it used between two readings divided by
    // the wall time between them.
    const int seconds = intOption(args, QStringLiteral("--seconds"), 60);
    ScreenBenchWorld world;
    // The picture is scheduled for 3600 s, far beyond the settling time plus the default 60 s, so
    // no change of item falls into the measured span.
    if (!world.addImage(QStringLiteral("still.png"), QColor(0, 0, 255), 1920, 1080) ||
        !world.start(Json::array({ScreenBenchWorld::fullScreenSchedule(
            "still", Json::array({ScreenBenchWorld::imageItem("c-still", "still.png", 3600)}))}))) {
        return 1;
    }
    PlayerChild player;
    if (!player.start(world) ||
        !player.waitForOutput(QStringLiteral("route: VIDEO_PLAYER"), 60000)) {
        line(QStringLiteral("the player did not reach the playback screen:\n") + player.output());
        return 1;
    }
    // Settle: the schedule fetch, the first showing, the activity documents of its start.
    pause(15000);
    // CPU time is counted in clock ticks, and their rate has to be asked from the system. At 100
    // ticks per second, 150 ticks over 60 s are 1.5 s of CPU, or 2.50 % of one core.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const qint64 before = talvo::bench::cpuTicks(player.pid());
    QElapsedTimer clock;
    clock.start();
    const QString loadBefore = talvo::bench::loadAverage();
    pause(seconds * 1000);
    const qint64 after = talvo::bench::cpuTicks(player.pid());
    // The elapsed time is measured rather than taken from the option, since the pause can run a
    // little over and the percentage would then come out too high.
    const double wall = static_cast<double>(clock.elapsed()) / 1000.0;
    const double cpu = static_cast<double>(after - before) / static_cast<double>(ticksPerSecond);
    line(QStringLiteral("cpu: one 1920x1080 image shown, player process utime+stime over %1 s: "
                        "%2 s = %3 % of one core (loadavg before %4, after %5)")
             .arg(wall, 0, 'f', 1)
             .arg(cpu, 0, 'f', 2)
             .arg(100.0 * cpu / wall, 0, 'f', 2)
             .arg(loadBefore, talvo::bench::loadAverage()));
    keepPlayerLog(args, player);
    return 0;
}

// --- Memory over a long run of images and videos -----------------------------------------------

// Four 1920x1080 pictures (3 s) and two videos (4 s) in turn; false when one cannot be made.
bool mediaItems(ScreenBenchWorld& world, Json& items) {
    // Each picture has its own colour, so neighbouring items never look alike.
    const QColor colours[] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(255, 255, 0),
                              QColor(255, 0, 255)};
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("picture-%1.png").arg(i);
        if (!world.addImage(name, colours[i], 1920, 1080)) {
            return false;
        }
        items.push_back(
            ScreenBenchWorld::imageItem("m-picture-" + std::to_string(i), name.toStdString(), 3));
        // A clip follows pictures 1 and 3, which gives the order picture 0, 1, clip 1, picture 2,
        // 3, clip 3. One round takes 4 x 3 s + 2 x 4 s = 20 s.
        if (i % 2 == 1) {
            const QString video = QStringLiteral("clip-%1.mp4").arg(i);
            if (!world.addVideo(video, i == 1 ? QStringLiteral("blue") : QStringLiteral("cyan"),
                                4)) {
                return false;
            }
            items.push_back(
                ScreenBenchWorld::videoItem("m-clip-" + std::to_string(i), video.toStdString(), 4));
        }
    }
    return true;
}

// A template, a web page, a page that never finishes loading, a YouTube-kind page with a short
// video and a three-page PDF in turn.
bool webItems(ScreenBenchWorld& world, const talvo::test::PageServer& pages, Json& items) {
    // Everything is written into the world's files directory, the same one runMemory hands to the
    // page server, so the files can be reached through pages.url().
    const QString files = world.filesDir() + QLatin1Char('/');
    const std::string fill =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">";
    // The writes are joined with ||, so the first one that fails skips the rest and the function
    // returns false before any item is added.
    if (!talvo::test::writeTextFile(files + QStringLiteral("template.html"),
                                    fill + "<h1 id=\"t\">template</h1>") ||
        !talvo::test::writeTextFile(
            files + QStringLiteral("template.js"),
            "var d = display_content; var s = display_style;\n"
            "document.body.style.background = s.style.background_color;\n"
            "document.getElementById('t').textContent = d.contents[0].name;\n") ||
        !talvo::test::writeTextFile(files + QStringLiteral("page.html"),
                                    fill + "<h1>web page</h1><p id=\"n\"></p><script>"
                                           "setInterval(function () { document.getElementById('n')"
                                           ".textContent = new Date(); }, 200);</script>") ||
        // A page that never finishes loading: one of its pictures never arrives.
        !talvo::test::writeTextFile(files + QStringLiteral("stalled.html"),
                                    fill + "<h1>stalled page</h1><img src=\"/stall/never.png\">") ||
        !talvo::test::writeTextFile(
            files + QStringLiteral("video.html"),
            fill + "<video src=\"clip.webm\" style=\"width:100%\"></video>") ||
        !talvo::test::writeTextFile(files + QStringLiteral("doc.pdf"),
                                    talvo::test::pdfOfColours({"1 0 0", "0 1 0", "0 0 1"}))) {
        return false;
    }
    // Makes 4 s of plain orange at 25 frames a second, 100 frames, as VP9. The -y option lets
    // ffmpeg overwrite an existing file instead of stopping to ask. An exit code other than 0, for
    // example from an ffmpeg built without libvpx-vp9, fails the whole content.
    if (talvo::test::runCommand(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("color=c=0xff8000:s=640x360:r=25:d=4"), QStringLiteral("-c:v"),
             QStringLiteral("libvpx-vp9"), files + QStringLiteral("clip.webm")}) != 0) {
        return false;
    }
    // The script above reads the name and the background colour that this item carries: "Tea" as
    // the heading and #ffff00 behind it. ${BASE} is passed on as literal text; nothing here
    // expands it.
    items.push_back(Json{{"id", "w-template"},
                         {"url", "template"},
                         {"type", "template_html_url"},
                         {"duration", 6},
                         {"html_url", "${BASE}/files/template.html"},
                         {"script_url", "${BASE}/files/template.js"},
                         {"template_content", Json::array({Json{{"_id", "p1"}, {"name", "Tea"}}})},
                         {"html_style", Json{{"background_color", "#ffff00"}}}});
    items.push_back(Json{{"id", "w-page"}, {"url", pages.url("page.html")}, {"duration", 6}});
    items.push_back(Json{{"id", "w-stalled"}, {"url", pages.url("stalled.html")}, {"duration", 6}});
    // The item has the youtube type but points at the local page server, so the run does not
    // depend on the real service. Its 20 s leave ample room for the 4 s clip to load and play.
    items.push_back(Json{{"id", "w-video"},
                         {"url", pages.url("video.html")},
                         {"type", "youtube"},
                         {"duration", 20}});
    // The duration holds for one page, so the three pages take 6 s together.
    items.push_back(Json{{"id", "w-pdf"}, {"file", "doc.pdf"}, {"duration", 2}});
    return true;
}

// Memory of the player and its children over a long run: images and videos, or with
// `--content web` template, web page, YouTube-kind and PDF items.
int runMemory(const QStringList& args) {
    // Samples the process tree through each minute, prints one line per minute, and at the end
    // compares the last minute with the early one. The early minute is the baseline instead of the
    // first, so that start-up growth stays out of the comparison.
    const int minutes = intOption(args, QStringLiteral("--minutes"), 60);
    const int early = intOption(args, QStringLiteral("--early"), 5);
    const bool web = args.contains(QStringLiteral("web"));
    ScreenBenchWorld world;
    // Declared before the player, so it is destroyed after it and the pages stay served for as
    // long as the player object lives. It is created for the image and video run as well, which
    // does not use it.
    talvo::test::PageServer pages(world.filesDir());
    Json items = Json::array();
    if (!(web ? webItems(world, pages, items) : mediaItems(world, items))) {
        line(QStringLiteral("the content could not be made"));
        return 1;
    }
    if (!world.start(Json::array({ScreenBenchWorld::fullScreenSchedule("cycle", items)}))) {
        return 1;
    }
    PlayerChild player;
    if (!player.start(world) ||
        !player.waitForOutput(QStringLiteral("route: VIDEO_PLAYER"), 60000)) {
        line(QStringLiteral("the player did not reach the playback screen:\n") + player.output());
        return 1;
    }
    line(QStringLiteral("memory: %1 cycling for %2 min; PSS, RSS and private memory of the player "
                        "process and its children")
             .arg(web ? QStringLiteral("a template (6 s), a web page (6 s), a page that never "
                                       "finishes loading (6 s), a YouTube-kind page with a 4-s "
                                       "WebM video and a 3-page PDF (2 s a page)")
                      : QStringLiteral("4 images (1920x1080, 3 s) and 2 videos (640x360 H.264, "
                                       "4 s)"))
             .arg(minutes));
    // Sampled every 2 s: what a process holds swings with the item on screen (a video's decoder
    // and frames come and go), so each minute gives its mean and its peak.
    struct Minute {
        double pss = 0;
        double rss = 0;
        // Printed as "private", a word that C++ keeps for itself.
        double unshared = 0;
        // The highest single sample of the minute, while the other three are means.
        qint64 peakUnshared = 0;
    };
    QElapsedTimer clock;
    clock.start();
    Minute atEarly;
    Minute last;
    for (int minute = 1; minute <= minutes; ++minute) {
        Minute sum;
        int samples = 0;
        // The end of each minute is counted from the start of the run, minute 3 ending at 180000
        // ms, so the time spent on sampling does not add up to a drift over a long run.
        while (clock.elapsed() < minute * 60000LL) {
            // The last pause of a minute is cut to what is left: at 59200 ms in minute 1 it lasts
            // 800 ms instead of 2000.
            pause(static_cast<int>(std::min<qint64>(2000, minute * 60000LL - clock.elapsed())));
            // Checked before each sample, so a player that has ended stops the run with its output
            // instead of pulling the means down with empty readings.
            if (!player.running()) {
                line(QStringLiteral("the player ended in minute %1:\n").arg(minute) +
                     player.output());
                return 1;
            }
            const auto use = treeMemory(player.pid());
            sum.pss += static_cast<double>(use.pssKiB);
            sum.rss += static_cast<double>(use.rssKiB);
            sum.unshared += static_cast<double>(use.privateKiB);
            sum.peakUnshared = std::max(sum.peakUnshared, use.privateKiB);
            ++samples;
        }
        last =
            Minute{sum.pss / samples, sum.rss / samples, sum.unshared / samples, sum.peakUnshared};
        // Kept only when the run reaches this minute; otherwise atEarly stays at zero and the
        // comparison at the end is left out.
        if (minute == early) {
            atEarly = last;
        }
        line(QStringLiteral("memory: minute %1 (%2 samples, mean): PSS %3 KiB, RSS %4 KiB, "
                            "private %5 KiB, private peak %6 KiB (loadavg %7)")
                 .arg(minute)
                 .arg(samples)
                 .arg(last.pss, 0, 'f', 0)
                 .arg(last.rss, 0, 'f', 0)
                 .arg(last.unshared, 0, 'f', 0)
                 .arg(last.peakUnshared)
                 .arg(talvo::bench::loadAverage()));
    }
    keepPlayerLog(args, player);
    if (atEarly.pss > 0 && minutes > early) {
        // Change in percent of the early value: from 200000 to 210000 KiB gives 5.00, and a fall
        // gives a negative figure.
        const auto growth = [](double now, double then) {
            return QString::number(100.0 * (now - then) / then, 'f', 2);
        };
        line(QStringLiteral("memory: minute %1 vs minute %2 (means): PSS %3 %, RSS %4 %, private "
                            "%5 %; private peak %6 %")
                 .arg(minutes)
                 .arg(early)
                 .arg(growth(last.pss, atEarly.pss), growth(last.rss, atEarly.rss),
                      growth(last.unshared, atEarly.unshared),
                      growth(static_cast<double>(last.peakUnshared),
                             static_cast<double>(atEarly.peakUnshared))));
    }
    return 0;
}

// --- Cold start: exec to the first frame on the screen ------------------------------------------

// A small square in the middle of the screen, read from the X server.
QImage probeSquare() {
    // Takes 8 x 8 pixels: on a 1920x1080 screen at the origin the centre is (959, 539), so the
    // square starts at (955, 535). The small size keeps each reading cheap, since launchOnce polls
    // with it. The fixed format makes two readings comparable as whole images.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect middle(screen->geometry().center() - QPoint(4, 4), QSize(8, 8));
    return screen->grabWindow(0, middle.x(), middle.y(), middle.width(), middle.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// A grey full-screen window under the launched ones: the screen shows it until their first
// frame covers it (X keeps what lies under a new window until the window draws).
class Backdrop : public QRasterWindow {
  protected:
    void paintEvent(QPaintEvent*) override {
        // The grey must differ from what the launched windows draw in the middle: launchOnce
        // notices a first frame only by its change of colour there.
        QPainter(this).fillRect(QRect(QPoint(0, 0), size()), QColor(128, 128, 128));
    }
};

// A time of -1 means that the event was not seen; figures() drops such values from its statistics.
struct Launch {
    qint64 toScreenMs = -1;  // exec to the first change of the screen's middle
    qint64 toSwapMs = -1;    // exec to the first swapped frame, as the program itself reports it
    // Stays 0, which is printed as #000000, when the screen did not change within the time limit.
    QRgb firstShown = 0;     // what the middle of the screen showed then
};

// Starts `program`, then reads the middle of the screen until it differs from what the X server
// showed before; the program is stopped afterwards (the bare window ends by itself).
Launch launchOnce(const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& environment, QSet<QRgb>* backgrounds) {
    // Read before the launch, as the picture every later reading is compared with. Its colour is
    // also collected, so the report can show whether all launches began from the same background.
    const QImage before = probeSquare();
    backgrounds->insert(before.pixel(0, 0));
    const bool player = program.endsWith(QLatin1String("talvo-player"));
    QProcess process;
    QProcessEnvironment env = environment;
    if (player) {
        // The player logs its own first swapped frame; the wall-clock time goes with it.
        env.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                   QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} %{message}"));
        // Qt writes its log messages to stderr by default; merged into stdout they are found by
        // the one read at the end.
        process.setProcessChannelMode(QProcess::MergedChannels);
    } else {
        // The bare window's report is read from stdout, so its stderr is thrown away.
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    process.setProcessEnvironment(env);
    Launch result;
    // Wall-clock time, because both programs report their first swap as a wall-clock time and the
    // two are subtracted. It is taken before start(), so the cost of creating the process is
    // included.
    const qint64 start = talvo::bench::wallMs();
    process.start(program, arguments);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        const QImage now = probeSquare();
        // A change in any of the 64 pixels counts as the first frame. The resolution is the time
        // of one grab plus the 0.5 ms sleep below.
        if (now != before) {
            result.toScreenMs = talvo::bench::wallMs() - start;
            result.firstShown = now.pixel(4, 4);
            break;
        }
        QThread::usleep(500);
    }
    // The first change on screen may be seen before the program has reported its own swap, so it
    // gets time to do so. The bare window normally ends within its 5 s; for the player the 3 s are
    // a wait before it is told to stop.
    if (process.state() != QProcess::NotRunning) {
        process.waitForFinished(program.endsWith(QLatin1String("talvo-player")) ? 3000 : 5000);
    }
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        // Asks politely first and kills only after 15 s, so that no window of this launch is left
        // covering the backdrop for the next one.
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Read only once the process has been stopped, so the report is complete whichever moment it
    // was printed at.
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    const qsizetype at = output.indexOf(QLatin1String("first-frame "));
    if (at >= 0) {
        // 12 is the length of "first-frame ". What follows up to the line's end is a time in
        // milliseconds since the epoch: with a start of 5000, "first-frame 5400" gives 400.
        result.toSwapMs = output.mid(at + 12).section(QLatin1Char('\n'), 0, 0).toLongLong() - start;
    }
    const qsizetype shown = output.indexOf(QLatin1String(" first frame shown"));
    // The message pattern set above puts a timestamp of exactly 23 characters and a space before
    // the message, and the searched text begins with that space. The timestamp is thus the 23
    // characters before the match; a match nearer to the beginning of the output cannot have one.
    if (player && shown >= 23) {
        const QDateTime when = QDateTime::fromString(output.mid(shown - 23, 23),
                                                     QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        if (when.isValid()) {
            // The timestamp carries no zone and is read as local time, which is also how Qt writes
            // it in the log.
            result.toSwapMs = when.toMSecsSinceEpoch() - start;
        }
    }
    // Let the X server forget the window before the next launch.
    pause(1000);
    return result;
}

// Works on its own copy of the values, so sorting leaves the caller's order alone. Launches
// without a reading are removed first, so n may be smaller than the number of runs. With nothing
// left the median is -1, which the caller tests before it forms a ratio.
QString figures(std::vector<qint64> values, qint64* median) {
    values.erase(std::remove(values.begin(), values.end(), -1), values.end());
    if (values.empty()) {
        *median = -1;
        return QStringLiteral("none");
    }
    // The median is the element at index n / 2 of the sorted values; for an even count that is the
    // upper of the two middle ones, so 10, 20, 30, 40 give 30.
    std::sort(values.begin(), values.end());
    *median = values[values.size() / 2];
    // The sum starts from 0LL because accumulate adds in the type of its start value; a plain 0
    // would add in int.
    const double mean = static_cast<double>(std::accumulate(values.begin(), values.end(), 0LL)) /
                        static_cast<double>(values.size());
    QString all;
    for (const qint64 v : values) {
        all += QString::number(v) + QLatin1Char(' ');
    }
    return QStringLiteral("median %1 ms, mean %2 ms, min %3, max %4 (n=%5: %6)")
        .arg(*median)
        .arg(mean, 0, 'f', 0)
        .arg(values.front())
        .arg(values.back())
        .arg(values.size())
        .arg(all.trimmed());
}

int runColdStart(const QStringList& args) {
    const int runs = intOption(args, QStringLiteral("--runs"), 10);
    ScreenBenchWorld world;
    if (!world.addImage(QStringLiteral("still.png"), QColor(0, 0, 255), 1920, 1080) ||
        !world.start(Json::array({ScreenBenchWorld::fullScreenSchedule(
            "still", Json::array({ScreenBenchWorld::imageItem("c-still", "still.png", 3600)}))}))) {
        return 1;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Entries of the world replace system entries of the same name. The bare window gets the same
    // environment, so both programs start under equal settings.
    environment.insert(world.playerEnvironment());
    const QStringList playerArguments{QStringLiteral("--config"), world.configFile(),
                                      QStringLiteral("--data-dir"), world.dataDir()};
    // Has to be on screen before the first launch and stays until the function returns; the pause
    // gives it time to be drawn before its colour is read.
    Backdrop backdrop;
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    pause(1500);
    const QColor shownBefore = probeSquare().pixelColor(0, 0);
    QSet<QRgb> backgrounds;
    QSet<QRgb> bareFirst;
    QSet<QRgb> playerFirst;
    std::vector<qint64> bareScreen;
    std::vector<qint64> bareSwap;
    std::vector<qint64> playerScreen;
    std::vector<qint64> playerSwap;
    const QString loadBefore = talvo::bench::loadAverage();
    // Taken in turns, so that a change of the machine's load hits both alike.
    for (int i = 0; i < runs; ++i) {
        const Launch bare =
            launchOnce(QStringLiteral(TALVO_BARE_WINDOW), {}, environment, &backgrounds);
        bareScreen.push_back(bare.toScreenMs);
        bareSwap.push_back(bare.toSwapMs);
        // Every launch uses the same data directory, so whatever the player stores there in one
        // run is present for the next.
        const Launch player =
            launchOnce(PlayerChild::playerBinary(), playerArguments, environment, &backgrounds);
        playerScreen.push_back(player.toScreenMs);
        playerSwap.push_back(player.toSwapMs);
        playerFirst.insert(player.firstShown);
        bareFirst.insert(bare.firstShown);
    }
    qint64 bareMedian = -1;
    qint64 playerMedian = -1;
    qint64 swapMedian = -1;
    QString seenBefore;
    // More than one colour here means that some launch did not begin from the plain backdrop.
    for (const QRgb rgb : backgrounds) {
        seenBefore += QColor(rgb).name() + QLatin1Char(' ');
    }
    line(QStringLiteral("coldstart: screen middle under the launches: %1(before each: %2); "
                        "loadavg before %3, after %4")
             .arg(shownBefore.name() + QLatin1Char(' '), seenBefore.trimmed(), loadBefore,
                  talvo::bench::loadAverage()));
    line(QStringLiteral("coldstart: bare Qt Quick window, exec to first change on screen: ") +
         figures(bareScreen, &bareMedian));
    line(QStringLiteral("coldstart: bare Qt Quick window, exec to its own first frameSwapped: ") +
         figures(bareSwap, &swapMedian));
    line(QStringLiteral("coldstart: talvo-player, exec to first change on screen: ") +
         figures(playerScreen, &playerMedian));
    qint64 playerSwapMedian = -1;
    line(QStringLiteral("coldstart: talvo-player, exec to its own first frameSwapped: ") +
         figures(playerSwap, &playerSwapMedian));
    const auto names = [](const QSet<QRgb>& colours) {
        QString text;
        for (const QRgb rgb : colours) {
            text += QColor(rgb).name() + QLatin1Char(' ');
        }
        return text.trimmed();
    };
    line(QStringLiteral("coldstart: first picture in the middle: bare window %1, player %2")
             .arg(names(bareFirst), names(playerFirst)));
    // Without a median for both programs there is no ratio. Medians of 300 ms for the player and
    // 200 ms for the bare window print 1.50, so a figure above 1 means the player is slower.
    if (bareMedian > 0 && playerMedian > 0) {
        line(QStringLiteral("coldstart: player / bare window (medians): %1")
                 .arg(static_cast<double>(playerMedian) / static_cast<double>(bareMedian), 0, 'f',
                      2));
    }
    if (swapMedian > 0 && playerSwapMedian > 0) {
        line(QStringLiteral("coldstart: player / bare window, own first frameSwapped (medians): %1")
                 .arg(static_cast<double>(playerSwapMedian) / static_cast<double>(swapMedian), 0,
                      'f', 2));
    }
    return 0;
}

}  // namespace

// Exit codes: 0 for a finished run, 1 when the world, the content or the player failed, 2 for a
// missing or unknown mode.
int main(int argc, char** argv) {
    // Has to come before the application object, which picks its platform plugin on construction.
    // The cold start also copies this environment for the programs it launches.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    // Taken from the application rather than argv, because Qt removes the options it handles
    // itself; the mode is then reliably the first argument after the program name.
    const QStringList args = app.arguments();
    const QString mode = args.size() > 1 ? args[1] : QString();
    if (mode == QLatin1String("cpu")) {
        return runCpu(args);
    }
    if (mode == QLatin1String("memory")) {
        return runMemory(args);
    }
    if (mode == QLatin1String("coldstart")) {
        return runColdStart(args);
    }
    std::fprintf(stderr,
                 "usage: %s coldstart [--runs N] | cpu [--seconds S] | memory [--content web] "
                 "[--minutes M] [--early E]  (cpu and memory: [--player-log FILE])\n",
                 argv[0]);
    return 2;
}
