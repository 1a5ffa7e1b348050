// The real player on the X display keeps it awake and shows no mouse pointer: the server's
// screen saver, set to start after two idle seconds, stays off while the player runs and starts
// once it has gone; the pointer over the player's window has no visible pixel. Its window covers
// the whole screen in black from the first moment it shows, before any screen of its own.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <array>

#include "display_test.h"
#include "player_process.h"
#include "support/qt_test_app.h"

// Xlib's macros clash with Qt and gtest names: include it last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>

namespace talvo {
namespace {

class UnattendedDisplayTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
        int eventBase = 0;
        int errorBase = 0;
        if (XScreenSaverQueryExtension(m_display, &eventBase, &errorBase) == 0) {
            GTEST_SKIP() << "the X server has no screen-saver extension";
        }
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(
            test::writeUnreachableBackendConfig(m_dir.filePath(QStringLiteral("config.json"))));
    }

    void TearDown() override {
        m_player.stop(10000);
        if (m_display != nullptr) {
            // Leave the server as the other tests expect it: no screen saver.
            XSetScreenSaver(m_display, 0, 0, DefaultBlanking, DefaultExposures);
            XForceScreenSaver(m_display, ScreenSaverReset);
            XCloseDisplay(m_display);
        }
    }

    // Starts the server's two-second idle count afresh.
    void armScreenSaver() {
        XSetScreenSaver(m_display, 2, 0, DefaultBlanking, DefaultExposures);
        XForceScreenSaver(m_display, ScreenSaverReset);
        XFlush(m_display);
    }

    int screenSaverState() {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(m_display, DefaultRootWindow(m_display), info);
        const int state = info->state;
        XFree(info);
        return state;
    }

    // Pixels of the pointer now shown that are not fully transparent.
    int visiblePointerPixels() {
        XFixesCursorImage* cursor = XFixesGetCursorImage(m_display);
        if (cursor == nullptr) {
            return -1;
        }
        int visible = 0;
        for (int i = 0; i < cursor->width * cursor->height; ++i) {
            if (((cursor->pixels[i] >> 24) & 0xff) != 0) {
                ++visible;
            }
        }
        XFree(cursor);
        return visible;
    }

    Display* m_display = nullptr;
    QTemporaryDir m_dir;
    test::PlayerProcess m_player;
};

TEST_F(UnattendedDisplayTest, TheDisplayStaysAwakeWithoutAPointerWhileThePlayerRuns) {
    ASSERT_TRUE(m_player.start(m_dir.filePath(QStringLiteral("config.json")),
                               m_dir.filePath(QStringLiteral("data"))));
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("route: SPLASH"), 20000))
        << m_player.output().toStdString();

    armScreenSaver();
    test::waitFor([] { return false; }, 4500);
    EXPECT_EQ(screenSaverState(), ScreenSaverOff);

    // The pointer, moved over the middle of the full-screen window, shows nothing.
    const int width = DisplayWidth(m_display, DefaultScreen(m_display));
    const int height = DisplayHeight(m_display, DefaultScreen(m_display));
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, width / 2, height / 2);
    XSync(m_display, False);
    test::waitFor([] { return false; }, 300);
    EXPECT_EQ(visiblePointerPixels(), 0);

    // Once the player has gone, the same idle time starts the saver.
    EXPECT_EQ(m_player.stop(), 0) << m_player.output().toStdString();
    armScreenSaver();
    test::waitFor([] { return false; }, 4500);
    EXPECT_EQ(screenSaverState(), ScreenSaverOn);
    // And the pointer there is the server's own, visible one.
    EXPECT_GT(visiblePointerPixels(), 0);
}

TEST_F(UnattendedDisplayTest, TheWindowIsBlackOverTheWholeScreenFromTheMomentItShows) {
    // A grey window of the test's own over the whole screen: the player's must cover it.
    const int screen = DefaultScreen(m_display);
    const int width = DisplayWidth(m_display, screen);
    const int height = DisplayHeight(m_display, screen);
    constexpr unsigned long kGrey = 0x808080;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kGrey;
    const Window backdrop =
        XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(m_display, backdrop);
    XSync(m_display, False);

    // The middle and the four corners.
    const std::array<std::array<int, 2>, 5> points{{{width / 2, height / 2},
                                                    {1, 1},
                                                    {width - 2, 1},
                                                    {1, height - 2},
                                                    {width - 2, height - 2}}};
    const auto sample = [&] {
        std::array<unsigned long, 5> colours{};
        XImage* image =
            XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return colours;
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            colours[i] = XGetPixel(image, points[i][0], points[i][1]) & 0xffffff;
        }
        XDestroyImage(image);
        return colours;
    };
    const auto allGrey = [&](const std::array<unsigned long, 5>& colours) {
        return std::all_of(colours.begin(), colours.end(),
                           [](unsigned long c) { return c == kGrey; });
    };
    QElapsedTimer waited;
    waited.start();
    while (!allGrey(sample()) && waited.elapsed() < 5000) {
        QThread::msleep(5);
    }
    ASSERT_TRUE(allGrey(sample())) << "the test's own window did not show";

    ASSERT_TRUE(m_player.start(m_dir.filePath(QStringLiteral("config.json")),
                               m_dir.filePath(QStringLiteral("data"))));
    std::array<unsigned long, 5> first{};
    waited.restart();
    do {
        first = sample();
    } while (allGrey(first) && m_player.running() && waited.elapsed() < 30000);
    XDestroyWindow(m_display, backdrop);
    XSync(m_display, False);

    ASSERT_FALSE(allGrey(first)) << "the player's window never showed:\n"
                                 << m_player.output().toStdString();
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(first[i], 0UL) << "point " << points[i][0] << "," << points[i][1]
                                 << " first showed 0x" << std::hex << first[i];
    }
    // And the player goes on to its first screen.
    EXPECT_TRUE(m_player.waitForOutput(QStringLiteral("route: SPLASH"), 20000))
        << m_player.output().toStdString();
}

}  // namespace
}  // namespace talvo
