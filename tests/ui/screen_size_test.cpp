// The real player in a window (--windowed) whose size changes while it plays: every partition
// keeps its running item, its view and its position; only its place on screen changes. (This
// X server offers one fixed screen mode, so a change of the screen's own size cannot be made
// here; the window's is the same change to the player.)
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "screen_fixture.h"
#include "support/qt_test_app.h"
#include "support/web_content_fixtures.h"

// Xlib's macros clash with Qt and gtest names: include it last.
#include "x11_windows.h"

namespace talvo {
namespace {

using namespace screens;

class ScreenSizeTest : public ScreenTest {
  protected:
    void SetUpOnDisplay() override {
        ScreenTest::SetUpOnDisplay();
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override {
        ScreenTest::TearDown();
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
    }

    // Places the player's window at the top-left corner with the given size.
    void placeWindow(int width, int height) {
        ::Window window = 0;
        ASSERT_TRUE(test::waitFor(
            [&] {
                window = test::windowOf(m_display, m_player.pid());
                return window != 0;
            },
            20000));
        XMoveResizeWindow(m_display, window, 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
        XFlush(m_display);
    }

    Display* m_display = nullptr;
};

TEST_F(ScreenSizeTest, AResizedWindowKeepsEveryPartitionsItemRunning) {
    // A video of three colours, six seconds each: a restart would show blue again.
    ASSERT_EQ(test::runCommand(QStringLiteral("ffmpeg"),
                               {QStringLiteral("-y"),
                                QStringLiteral("-loglevel"),
                                QStringLiteral("error"),
                                QStringLiteral("-f"),
                                QStringLiteral("lavfi"),
                                QStringLiteral("-i"),
                                QStringLiteral("color=c=blue:s=640x360:r=25:d=6"),
                                QStringLiteral("-f"),
                                QStringLiteral("lavfi"),
                                QStringLiteral("-i"),
                                QStringLiteral("color=c=lime:s=640x360:r=25:d=6"),
                                QStringLiteral("-f"),
                                QStringLiteral("lavfi"),
                                QStringLiteral("-i"),
                                QStringLiteral("color=c=yellow:s=640x360:r=25:d=6"),
                                QStringLiteral("-filter_complex"),
                                QStringLiteral("[0][1][2]concat=n=3:v=1:a=0"),
                                QStringLiteral("-c:v"),
                                QStringLiteral("libx264"),
                                QStringLiteral("-pix_fmt"),
                                QStringLiteral("yuv420p"),
                                file("phases.mp4")}),
              0);
    // A page whose colour its script sets: a view made again would stay white.
    ASSERT_TRUE(test::writeTextFile(
        file("scripted.html"),
        "<!DOCTYPE html><html><body style=\"margin:0;background:#fff\">"
        "<script>document.body.style.background = '#ff8000';</script></body></html>"));
    test::PageServer pages(m_files);
    const Json grid =
        Json::array({gridEntry("web", 1, 7, 1, 13), gridEntry("video", 7, 13, 1, 13)});
    const Json partitions =
        Json::array({Json{{"id", "web"},
                          {"items", Json::array({Json{{"id", "w-scripted"},
                                                      {"url", pages.url("scripted.html")},
                                                      {"duration", 600}}})}},
                     Json{{"id", "video"},
                          {"items", Json::array({Json{{"id", "v-phases"},
                                                      {"file", "phases.mp4"},
                                                      {"duration", 18},
                                                      {"orientation", "landscape"}},
                                                 // Fetched after the video (by its id), so the
                                                 // video plays first.
                                                 imageItem("z-red", "red.png", 600)})}}});
    Options options;
    options.arguments = QStringList{QStringLiteral("--windowed")};
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    placeWindow(1280, 720);
    // Halves of 640 x 720.
    expectScreen({{"page", 320, 360, kOrange}}, 40000);
    expectScreen({{"video, second colour", 960, 360, kGreen}}, 40000);

    // Wider and taller: halves of 800 x 900. A point of the old right half is in the left now.
    placeWindow(1600, 900);
    expectScreen({{"page, wider", 700, 450, kOrange}}, 20000);
    // The video plays on to its end and the picture after it comes; the page stays as it was.
    std::vector<std::string> video;
    bool pageWhite = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 40000 && (video.empty() || video.back() != "red")) {
        const QImage screen = test::grabScreen();
        const std::string name = colourName(screen.pixelColor(1200, 450));
        if (video.empty() || video.back() != name) {
            video.push_back(name);
        }
        pageWhite = pageWhite || test::near(screen.pixelColor(400, 450), kWhite);
        test::waitFor([] { return false; }, 100);
    }
    std::string seen;
    for (const std::string& name : video) {
        seen += name + " ";
    }
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.back(), "red") << seen;
    EXPECT_EQ(std::count(video.begin(), video.end(), "blue"), 0) << "the video restarted: " << seen;
    EXPECT_NE(std::find(video.begin(), video.end(), "yellow"), video.end()) << seen;
    EXPECT_FALSE(pageWhite) << "the page's view was made again";
    EXPECT_TRUE(test::near(test::grabScreen().pixelColor(400, 450), kOrange));
    EXPECT_EQ(documents("Play Started", "v-phases"), 1);
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
