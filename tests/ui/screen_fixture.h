// The real player on the X display, activated beforehand, against the development backend (and
// the real broker for live changes): content, the scenario, the start and what the screen shows.
#pragma once

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "display_test.h"
#include "player_process.h"
#include "support/activated_player_world.h"
#include "support/dev_backend_process.h"
#include "support/mosquitto_broker.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::screens {

using Json = nlohmann::ordered_json;
using test::DevBackendProcess;

// The identity and device id go into the activated world below. kDeviceId also names the topic
// that publish() sends to, so both sides must keep using this one constant.
inline constexpr char kIdentity[] = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr char kDeviceId[] = "dev-screen";
// The channels are 0, 128 or 255, which keeps the colours well apart under the default tolerance
// of 24 in test::near. The closest pairs, such as kOrange and kYellow, still differ by 127 in
// green.
inline const QColor kRed(255, 0, 0);
inline const QColor kGreen(0, 255, 0);
inline const QColor kBlue(0, 0, 255);
inline const QColor kYellow(255, 255, 0);
inline const QColor kMagenta(255, 0, 255);
inline const QColor kBlack(0, 0, 0);
inline const QColor kOrange(255, 128, 0);
inline const QColor kWhite(255, 255, 255);

// A picture of `size` in `fill`, with a border of `border` (6 % of each side) when given.
inline void writeImage(const QString& path, QSize size, const QColor& fill,
                       const QColor& border = {}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(fill);
    // A default-made QColor is invalid, so leaving the border out gives a plain picture.
    if (border.isValid()) {
        QPainter painter(&image);
        // Whole-number division rounds down: 100 x 200 gives bars 6 wide and 12 high, 400 x 100
        // gives 24 and 6. A side shorter than 17 pixels would get no bar.
        const int bx = size.width() * 6 / 100;
        const int by = size.height() * 6 / 100;
        painter.fillRect(0, 0, size.width(), by, border);
        painter.fillRect(0, size.height() - by, size.width(), by, border);
        painter.fillRect(0, 0, bx, size.height(), border);
        painter.fillRect(size.width() - bx, 0, bx, size.height(), border);
    }
    // A failed save ends only this function, so the caller runs on with the failure recorded. The
    // painter's block has closed by now, so the painting is complete.
    ASSERT_TRUE(image.save(path));
}

// Columns come before rows, and each start before its end. The numbers are passed on unchecked.
inline Json gridEntry(const std::string& id, int c0, int c1, int r0, int r1) {
    return Json{{"partition_id", id},
                {"grid_column_start", c0},
                {"grid_column_end", c1},
                {"grid_row_start", r0},
                {"grid_row_end", r1}};
}

inline Json imageItem(const std::string& id, const std::string& file, int seconds,
                      const std::string& fit = "stretch",
                      const std::string& orientation = "landscape") {
    return Json{{"id", id},
                {"file", file},
                {"duration", seconds},
                {"content_action", fit},
                {"orientation", orientation}};
}

// A solid-colour video of `seconds` with a tone, made by ffmpeg.
inline bool writeVideo(const QString& path, const char* colour, int seconds) {
    // One length serves both inputs, so picture and tone end together.
    const QString length = QString::number(seconds);
    return test::runCommand(
               QStringLiteral("ffmpeg"),
               {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("color=c=%1:s=640x360:r=25:d=%2").arg(QLatin1String(colour), length),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=frequency=440:duration=%1").arg(length),
                QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                QStringLiteral("-shortest"), path}) == 0;
}

// The colour a point shows, by name: videos come back through a colour conversion, so only the
// dominant channels count.
inline std::string colourName(const QColor& c) {
    // The gap between the limits keeps half-strength channels from counting either way: kOrange,
    // with green at 128, is neither red nor yellow and comes out as "other".
    const auto high = [](int v) { return v > 150; };
    const auto low = [](int v) { return v < 110; };
    if (high(c.red()) && low(c.green()) && low(c.blue()))
        return "red";
    if (low(c.red()) && high(c.green()) && low(c.blue()))
        return "green";
    if (low(c.red()) && low(c.green()) && high(c.blue()))
        return "blue";
    if (high(c.red()) && high(c.green()) && low(c.blue()))
        return "yellow";
    // Black has a stricter limit than the low channels above, so a dark grey such as 60, 60, 60 is
    // "other".
    if (c.red() < 30 && c.green() < 30 && c.blue() < 30)
        return "black";
    return "other";
}

// How a test starts the player.
struct Options {
    bool probeAnswers = true;
    bool withBroker = false;
    QString storedBackground;
    // Environment and arguments apply to the start in startPlayer(); restartPlayer() starts
    // without them.
    QProcessEnvironment environment;
    QStringList arguments;        // after --config and --data-dir, e.g. "--windowed"
    Json faults = Json::array();  // the backend's
};

// Runs the player process against a backend and judges it from outside, by screen pixels and by
// the documents the backend received. Set-up paints the test pictures, then a test calls
// startPlayer() with its schedules, which brings up the optional broker, the backend and the
// player in that order. After that, expectScreen() and watchMiddle() look at the display while
// documents() and playLog() query the backend. Tear-down stops the player first, while the
// services it talks to are still up.
class ScreenTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        ASSERT_TRUE(m_dir.isValid());
        // Has to be set before the first file() call, which builds its paths from it.
        m_files = m_world.filesDir();
        ASSERT_TRUE(QDir().mkpath(m_files));
        writeImage(file("red.png"), {320, 180}, kRed);
        writeImage(file("green.png"), {320, 180}, kGreen);
        writeImage(file("blue.png"), {320, 180}, kBlue);
        writeImage(file("yellow.png"), {320, 180}, kYellow);
        writeImage(file("tall.png"), {100, 200}, kGreen, kRed);
        writeImage(file("wide.png"), {400, 100}, kGreen, kRed);
        QImage halves(100, 200, QImage::Format_RGB32);  // red above, blue below
        halves.fill(kBlue);
        // The temporary painter ends with this statement, so the picture is finished before it is
        // saved. Rows 0 to 99 turn red and rows 100 to 199 stay blue.
        QPainter(&halves).fillRect(0, 0, 100, 100, kRed);
        ASSERT_TRUE(halves.save(file("halves.png")));
    }

    void TearDown() override {
        // Harmless when the player was never started: stop() then returns at once.
        m_player.stop(10000);
        m_broker.reset();
        if (m_backendStarted) {
            m_backend.stop();
        }
    }

    QString file(const char* name) const {
        return m_files + QLatin1Char('/') + QLatin1String(name);
    }
    QString dataDir() const { return m_world.dataDir(); }

    // Every schedule made here has the same id, so a test that passes several must change it where
    // they need telling apart.
    Json schedule(const Json& grid, const Json& partitions) const {
        return Json{{"id", "screen"},
                    {"start", "-1m"},
                    {"end", "+2h"},
                    {"grid", grid},
                    {"partitions", partitions}};
    }

    // Starts the backend, and the player as a device that was activated in an earlier run.
    void startPlayer(const Json& schedules, const Options& options = {}) {
        test::ActivatedPlayerWorld::Options world;
        world.probeFile = options.probeAnswers ? "red.png" : "";
        world.storedBackground = options.storedBackground;
        world.faults = options.faults;
        if (options.withBroker) {
            // The user name and password must match those written into the player's configuration
            // below.
            m_broker = std::make_unique<test::MosquittoBroker>(
                test::TestCa::shared().localhost().certFile,
                test::TestCa::shared().localhost().keyFile, QStringLiteral("screen-broker"),
                QStringLiteral("screen-Br0ker"));
            m_broker->start();
            // The configuration takes a single CA file, while backend and broker each bring their
            // own CA, so both certificates are joined into one. The file is closed at the end of
            // this block, before the world starts and the player reads it.
            const QString trust = m_dir.filePath(QStringLiteral("trust.pem"));
            QFile out(trust);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            for (const QString& ca :
                 {test::devBackendMaterial().caFile, test::TestCa::shared().caFile()}) {
                QFile in(ca);
                ASSERT_TRUE(in.open(QIODevice::ReadOnly));
                out.write(in.readAll());
            }
            world.extraConfig = Json{{"caFile", trust.toStdString()},
                                     {"mqttPort", m_broker->port()},
                                     {"mqttUserName", "screen-broker"},
                                     {"mqttPassword", "screen-Br0ker"}};
        }
        QString error;
        m_backendStarted = true;  // stopped on tear-down even when the start fails half-way
        ASSERT_TRUE(m_world.start(m_backend, schedules, world, &error)) << error.toStdString();

        // The backend is already up here, so the player's first requests find it.
        ASSERT_TRUE(m_player.start(m_world.configFile(), dataDir(), options.environment,
                                   options.arguments));
        // The wait also ends early when the player exits, and the collected output then shows why.
        ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("route: VIDEO_PLAYER"), 30000))
            << m_player.output().toStdString();
    }

    // Stops the player (and the backend when asked) and starts it again on the same data folder.
    void restartPlayer(bool stopBackend) {
        // stop() gives -1 after a crash or a forced kill, so this demands a clean exit within ten
        // seconds of SIGTERM.
        ASSERT_EQ(m_player.stop(10000), 0) << m_player.output().toStdString();
        if (stopBackend && m_backendStarted) {
            m_backend.stop();
            // Keeps tear-down from stopping the backend a second time.
            m_backendStarted = false;
        }
        ASSERT_TRUE(m_player.start(m_world.configFile(), dataDir()));
        ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("route: VIDEO_PLAYER"), 30000))
            << m_player.output().toStdString();
    }

    // The colour at a point given as fractions of the screen.
    static QColor at(const QImage& screen, double fx, double fy) {
        // Fractions must stay below 1: on a screen 1920 wide, 0.5 gives column 960, but 1.0 gives
        // 1920, one past the last column.
        return screen.pixelColor(static_cast<int>(fx * screen.width()),
                                 static_cast<int>(fy * screen.height()));
    }

    struct Probe {
        const char* what;
        int x;  // pixels
        int y;
        QColor expected;
    };

    // Waits until every probe shows its colour; reports those that do not.
    void expectScreen(const std::vector<Probe>& probes, int timeoutMs = 30000) {
        // The last picture comes back whether or not the probes held, so the checks below judge
        // the very image that ended the wait.
        const QImage screen = test::waitForScreen(
            [&](const QImage& image) {
                for (const Probe& p : probes) {
                    if (!test::near(image.pixelColor(p.x, p.y), p.expected)) {
                        return false;
                    }
                }
                return true;
            },
            timeoutMs);
        bool failed = false;
        for (const Probe& p : probes) {
            const QColor seen = screen.pixelColor(p.x, p.y);
            // A non-fatal check, so one run reports every probe that is off.
            EXPECT_TRUE(test::near(seen, p.expected))
                << p.what << " at " << p.x << "," << p.y << ": " << seen.name().toStdString()
                << " instead of " << p.expected.name().toStdString();
            failed = failed || !test::near(seen, p.expected);
        }
        if (failed) {
            // The temporary folder would otherwise vanish with the fixture, and the saved picture
            // with it.
            m_dir.setAutoRemove(false);
            screen.save(m_dir.filePath(QStringLiteral("screen.png")));
            ADD_FAILURE() << "screen kept at " << m_dir.filePath("screen.png").toStdString() << "\n"
                          << m_player.output().toStdString();
        }
    }

    // The names of the colours shown at the middle of the screen over `ms`, each run once.
    std::vector<std::string> watchMiddle(int ms) {
        std::vector<std::string> runs;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            const std::string name = colourName(at(test::grabScreen(), 0.5, 0.5));
            // Only a change adds an entry: red, red, green, red gives red, green, red. Samples are
            // at least 50 ms apart, so a shorter flash can be missed, and a blend caught
            // mid-change may appear as "other".
            if (runs.empty() || runs.back() != name) {
                runs.push_back(name);
            }
            test::waitFor([] { return false; }, 50);
        }
        return runs;
    }

    // Activity documents of one kind for one item, as the search endpoint received them.
    int documents(const std::string& activity, const std::string& contentId) const {
        const auto reply = m_backend.request("GET", "/__admin/documents");
        // With exceptions off, an unreadable reply parses to a discarded value, which is no array,
        // so the count is 0.
        const Json all = Json::parse(reply.body, nullptr, false);
        int count = 0;
        for (const Json& entry : all.is_array() ? all : Json::array()) {
            // An entry may wrap its document or be the document itself; both are accepted.
            const Json& doc = entry.contains("document") ? entry["document"] : entry;
            if (doc.value("activityType", "") == activity &&
                doc.value("contentId", "") == contentId) {
                ++count;
            }
        }
        return count;
    }

    // The play documents received so far, "<activity> <content id>" a line, for failure messages.
    std::string playLog() const {
        // Read in the same way as in documents(), but unfiltered and in the order of the reply.
        const auto reply = m_backend.request("GET", "/__admin/documents");
        const Json all = Json::parse(reply.body, nullptr, false);
        std::string lines;
        for (const Json& entry : all.is_array() ? all : Json::array()) {
            const Json& doc = entry.contains("document") ? entry["document"] : entry;
            lines += doc.value("activityType", "") + " " + doc.value("contentId", "") + "\n";
        }
        return lines;
    }

    // Needs a test started with withBroker, since m_broker is null otherwise.
    bool publish(const Json& command) const {
        return m_broker->publish(QStringLiteral("device/") + QLatin1String(kDeviceId),
                                 QString::fromStdString(command.dump()));
    }

    // Declared before m_world, which takes its path, and destroyed after all the members below, so
    // the folder outlasts the processes using it.
    QTemporaryDir m_dir;
    test::ActivatedPlayerWorld m_world{
        {kIdentity, kDeviceId, "screen-access", "screen-refresh", "log-writer", "log-Pa55-test"},
        m_dir.path()};
    QString m_files;
    DevBackendProcess m_backend;
    bool m_backendStarted = false;
    std::unique_ptr<test::MosquittoBroker> m_broker;
    // Declared last and so destroyed first: its destructor stops the player before the broker,
    // backend and folder go.
    test::PlayerProcess m_player;
};

}  // namespace talvo::screens

#endif  // TALVO_HAVE_HTTPLIB
