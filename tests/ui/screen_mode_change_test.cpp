// The full-screen player on an X server without a window manager whose screen changes mode, as a
// TV switched off and on may come back in another one: the window follows to cover the new size,
// and the picture with it (its partitions laid out anew). Xvfb cannot change its screen's size;
// TigerVNC's X server (Xvnc) can, through RandR (xrandr -s). And the same under cage, the kiosk
// compositor, whose output is a window on Xvnc. Skipped where Xvnc or xrandr is not installed.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "screen_fixture.h"
#include "support/qt_test_app.h"

// Xlib's macros clash with Qt and gtest names: include it last.
#include "x11_windows.h"

namespace talvo {
namespace {

using namespace screens;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
    std::string text() const {
        return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
               "+" + std::to_string(y);
    }
};

class ScreenModeChangeTest : public ScreenTest {
  protected:
    void SetUpOnDisplay() override {
        m_xvnc = QStandardPaths::findExecutable(QStringLiteral("Xvnc"));
        m_xrandr = QStandardPaths::findExecutable(QStringLiteral("xrandr"));
        if (m_xvnc.isEmpty() || m_xrandr.isEmpty()) {
            GTEST_SKIP() << "needs TigerVNC's X server (Xvnc, Debian package "
                            "tigervnc-standalone-server) and xrandr (x11-xserver-utils): Xvfb "
                            "cannot change its screen's size";
        }
        ScreenTest::SetUpOnDisplay();
        startServer();
    }

    void TearDown() override {
        ScreenTest::TearDown();  // the player goes before its X server
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
        if (m_server) {
            m_server->terminate();
            if (!m_server->waitForFinished(5000)) {
                m_server->kill();
                m_server->waitForFinished(5000);
            }
        }
    }

    // Xvnc on a free display number, 1280 x 720 to begin with.
    void startServer() {
        for (int n = 150; n < 200 && m_display == nullptr; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
                QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                continue;
            }
            m_server = std::make_unique<QProcess>();
            m_server->setStandardOutputFile(QProcess::nullDevice());
            m_server->setStandardErrorFile(QProcess::nullDevice());
            m_server->start(
                m_xvnc, {QStringLiteral(":%1").arg(n), QStringLiteral("-geometry"),
                         QStringLiteral("1280x720"), QStringLiteral("-depth"), QStringLiteral("24"),
                         QStringLiteral("-SecurityTypes"), QStringLiteral("None"),
                         QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                         // No VNC port: nobody but this test sees the screen.
                         QStringLiteral("-rfbport"), QStringLiteral("-1")});
            if (!m_server->waitForStarted(5000)) {
                continue;
            }
            m_name = QStringLiteral(":%1").arg(n);
            test::waitFor(
                [&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); }, 5000);
            m_display = XOpenDisplay(m_name.toLocal8Bit().constData());
            if (m_display == nullptr) {
                m_server->kill();
                m_server->waitForFinished(5000);
                m_server.reset();
            }
        }
        ASSERT_NE(m_display, nullptr) << "Xvnc did not start";
    }

    // Runs xrandr on the server.
    void xrandr(const QStringList& arguments) {
        QString output;
        const int status = test::runCommand(
            m_xrandr, QStringList{QStringLiteral("-d"), m_name} + arguments, &output);
        ASSERT_EQ(status, 0) << output.toStdString();
    }

    // Sets the server's screen mode as a TV that comes back in another mode does.
    void setMode(int width, int height) {
        xrandr({QStringLiteral("-s"), QStringLiteral("%1x%2").arg(width).arg(height)});
        ASSERT_EQ(rootSize(), (Rect{0, 0, width, height}));
    }

    Rect rootSize() {
        XWindowAttributes attributes;
        XGetWindowAttributes(m_display, DefaultRootWindow(m_display), &attributes);
        return {0, 0, attributes.width, attributes.height};
    }

    // The player's window on the server, where it is now.
    Rect playerWindow() {
        const ::Window window = test::windowOf(m_display, m_player.pid());
        XWindowAttributes attributes;
        if (window == 0 || XGetWindowAttributes(m_display, window, &attributes) == 0) {
            return {};
        }
        return {attributes.x, attributes.y, attributes.width, attributes.height};
    }

    // The colour of a point of the server's screen (what xwd -root takes).
    QColor pixel(int x, int y) {
        XImage* image =
            XGetImage(m_display, DefaultRootWindow(m_display), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return {};
        }
        const unsigned long value = XGetPixel(image, 0, 0);
        const auto channel = [&](unsigned long mask) {
            int shift = 0;
            while (mask != 0 && (mask & 1UL) == 0) {
                mask >>= 1;
                ++shift;
            }
            return static_cast<int>((value >> shift) & mask);
        };
        const QColor colour(channel(image->red_mask), channel(image->green_mask),
                            channel(image->blue_mask));
        XDestroyImage(image);
        return colour;
    }

    // Waits until the window covers the whole screen of `size` and every probe shows its colour.
    void expectCovered(const Rect& size, const std::vector<Probe>& probes) {
        Rect window;
        bool shown = false;
        test::waitFor(
            [&] {
                window = playerWindow();
                shown = window == size;
                for (const Probe& p : probes) {
                    shown = shown && test::near(pixel(p.x, p.y), p.expected);
                }
                return shown;
            },
            30000);
        EXPECT_EQ(window.text(), size.text()) << m_player.output().toStdString();
        for (const Probe& p : probes) {
            const QColor seen = pixel(p.x, p.y);
            EXPECT_TRUE(test::near(seen, p.expected))
                << p.what << " at " << p.x << "," << p.y << ": " << seen.name().toStdString()
                << " instead of " << p.expected.name().toStdString() << " on " << size.text();
        }
    }

    // The top-level window on the server that is viewable (the only one); 0 when none is.
    ::Window onlyWindow() {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        ::Window found = 0;
        if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children,
                       &count) != 0) {
            for (unsigned int i = 0; i < count && found == 0; ++i) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(m_display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

    QString m_xvnc;
    QString m_xrandr;
    QString m_name;
    std::unique_ptr<QProcess> m_server;
    Display* m_display = nullptr;
};

TEST_F(ScreenModeChangeTest, TheFullScreenWindowAndItsPictureFollowTheScreensNewMode) {
    // Red on the left half, blue on the right: the boundary shows where the layout is.
    const Json grid =
        Json::array({gridEntry("left", 1, 7, 1, 13), gridEntry("right", 7, 13, 1, 13)});
    const Json partitions = Json::array(
        {Json{{"id", "left"}, {"items", Json::array({imageItem("m-red", "red.png", 600)})}},
         Json{{"id", "right"}, {"items", Json::array({imageItem("m-blue", "blue.png", 600)})}}});
    Options options;
    options.environment.insert(QStringLiteral("DISPLAY"), m_name);
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    expectCovered({0, 0, 1280, 720}, {{"left half", 600, 360, kRed},
                                      {"right half", 680, 360, kBlue},
                                      {"bottom right corner", 1275, 715, kBlue}});

    // Larger every way: a window that stayed would leave the new area black, and its boundary at
    // 640.
    setMode(1920, 1200);
    expectCovered({0, 0, 1920, 1200}, {{"left half", 900, 600, kRed},
                                       {"right half", 1000, 600, kBlue},
                                       {"bottom left corner", 5, 1195, kRed},
                                       {"bottom right corner", 1915, 1195, kBlue}});

    // Smaller again: a window that stayed at 1920 would put the boundary at 960.
    setMode(1360, 768);
    expectCovered({0, 0, 1360, 768}, {{"left half", 660, 384, kRed},
                                      {"right half", 700, 384, kBlue},
                                      {"bottom right corner", 1355, 763, kBlue}});

    // The output goes (the TV is switched off: the X screen shrinks to its minimum) and comes back
    // in another mode.
    xrandr({QStringLiteral("--output"), QStringLiteral("VNC-0"), QStringLiteral("--off")});
    test::waitFor([] { return false; }, 2000);
    EXPECT_TRUE(m_player.running());
    xrandr({QStringLiteral("--output"), QStringLiteral("VNC-0"), QStringLiteral("--mode"),
            QStringLiteral("1920x1080")});
    expectCovered({0, 0, 1920, 1080}, {{"left half", 900, 540, kRed},
                                       {"right half", 1000, 540, kBlue},
                                       {"bottom right corner", 1915, 1075, kBlue}});
    EXPECT_EQ(documents("Play Started", "m-red"), 1) << "the item went on, unrestarted";
    EXPECT_TRUE(m_player.running());
}

// Under cage the compositor sizes the full-screen window to its output. Its headless back end
// cannot change an output's mode; its X11 back end can: the output is a window on an X server,
// and a new size of that window is a new mode of the output. The player shows its activation
// page (white to every edge) there.
TEST_F(ScreenModeChangeTest, UnderCageThePlayerFollowsTheOutputsNewMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting the compositor as another user needs root (CI runs as root)";
    }
    for (const char* tool : {"cage", "runuser"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
        }
    }
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr) {
        GTEST_SKIP() << "no user nobody";
    }
    // Everything the session touches belongs to its user; it runs until the stop file exists.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    for (const char* folder : {"runtime", "data"}) {
        const QString path = dir.filePath(QString::fromLatin1(folder));
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_EQ(::chown(path.toLocal8Bit().constData(), user->pw_uid, user->pw_gid), 0);
        ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), 0700), 0);
    }
    const QString config = dir.filePath(QStringLiteral("config.json"));
    ASSERT_TRUE(test::writeUnreachableBackendConfig(config));
    QFile::setPermissions(config, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    const QString player = dir.filePath(QStringLiteral("talvo-player"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TALVO_BINARY_DIR "/src/app/talvo-player"), player));
    ASSERT_TRUE(QFile::setPermissions(
        player, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const QString log = dir.filePath(QStringLiteral("runtime/player.log"));
    const QString stop = dir.filePath(QStringLiteral("runtime/stop"));

    setMode(1920, 1080);
    const QString session = QStringLiteral(
        "\"$0\" --config \"$1\" --data-dir \"$2\" >\"$3\" 2>&1 & player=$!; "
        "while [ ! -e \"$4\" ]; do sleep 0.2; done; kill $player; wait $player");
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    QProcess compositor;
    compositor.setProcessChannelMode(QProcess::MergedChannels);
    compositor.start(
        QStringLiteral("runuser"),
        {"-u", "nobody", "--", "env", "XDG_RUNTIME_DIR=" + dir.filePath(QStringLiteral("runtime")),
         "DISPLAY=" + m_name, "WLR_BACKENDS=x11", "WLR_LIBINPUT_NO_DEVICES=1",
         "WLR_RENDERER=pixman", "QT_QPA_PLATFORM=wayland",
         "HOME=" + dir.filePath(QStringLiteral("data")),
         // A sanitizer build's player, as the kiosk session test runs it.
         "ASAN_OPTIONS=" + asan + (asan.isEmpty() ? "" : ":") +
             "detect_leaks=0:new_delete_type_mismatch=0",
         "cage", "--", "/bin/sh", "-c", session, player, config,
         dir.filePath(QStringLiteral("data")), log, stop});
    ASSERT_TRUE(compositor.waitForStarted(10000));
    const auto playerLog = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };
    const auto white = [&](int x, int y) { return test::near(pixel(x, y), kWhite, 6); };

    // The output's first size: the compositor's window, smaller than the X screen.
    ::Window output = 0;
    Rect first;
    EXPECT_TRUE(test::waitFor(
        [&] {
            output = onlyWindow();
            XWindowAttributes attributes;
            if (output == 0 || XGetWindowAttributes(m_display, output, &attributes) == 0) {
                return false;
            }
            first = {attributes.x, attributes.y, attributes.width, attributes.height};
            return first.width > 100 && first.width < 1900 && first.height < 1060 &&
                   QString::fromStdString(playerLog())
                       .contains(QStringLiteral("route: UUID_VALIDATION")) &&
                   white(first.width - 3, first.height - 3);
        },
        60000))
        << first.text() << "\n"
        << playerLog();
    EXPECT_FALSE(white(1915, 1075)) << "outside the output";

    // A new mode: the output grows to the whole X screen, and the page with it.
    if (output != 0) {
        XMoveResizeWindow(m_display, output, 0, 0, 1920, 1080);
        XFlush(m_display);
    }
    EXPECT_TRUE(
        test::waitFor([&] { return white(1915, 5) && white(1915, 1075) && white(5, 1075); }, 30000))
        << pixel(1915, 1075).name().toStdString() << "\n"
        << playerLog();

    QFile(stop).open(QIODevice::WriteOnly);
    if (!compositor.waitForFinished(20000)) {
        compositor.terminate();
        if (!compositor.waitForFinished(5000)) {
            compositor.kill();
            compositor.waitForFinished(5000);
        }
    }
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
