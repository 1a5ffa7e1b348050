// The real player plays a video and says how it was decoded: the decoder line when it starts
// (software here: this X server has no video hardware), the frames line when it ends, and the
// decoding path in the status line it sends its service manager while the video is on screen.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "screen_fixture.h"
#include "support/notify_socket.h"

namespace talvo {
namespace {

using namespace screens;

class VideoDecodingScreenTest : public ScreenTest {};

TEST_F(VideoDecodingScreenTest, AVideoLogsItsDecoderAndItsFramesAndTheStatusNamesItsDecoding) {
    // Four seconds at 25 frames a second.
    ASSERT_TRUE(writeVideo(file("blue.mp4"), "blue", 4));
    test::NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    Options options;
    options.environment.insert(QStringLiteral("NOTIFY_SOCKET"), manager.path());
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json partitions = Json::array({Json{
        {"id", "only"},
        {"items",
         Json::array({Json{{"id", "d-blue"}, {"file", "blue.mp4"}, {"orientation", "landscape"}},
                      imageItem("d-red", "red.png", 600)})}}});
    startPlayer(Json::array({schedule(grid, partitions)}), options);

    // The video ends and logs its frames; the status lines sent meanwhile wait in the socket.
    EXPECT_TRUE(m_player.waitForOutput(QStringLiteral("frames shown"), 40000));
    std::vector<std::string> statuses;
    for (QByteArray message = manager.receive(1000); !message.isEmpty();
         message = manager.receive(1000)) {
        for (const QByteArray& line : message.split('\n')) {
            if (line.startsWith("STATUS=")) {
                statuses.push_back(line.mid(7).toStdString());
            }
        }
    }
    const std::string output = m_player.output().toStdString();
    EXPECT_TRUE(m_player.output().contains(QStringLiteral("video d-blue: decoded by software")))
        << output;

    const QRegularExpression framesLine(
        QStringLiteral("video d-blue: (\\d+) of (\\d+) frames shown"));
    const QRegularExpressionMatch frames = framesLine.match(m_player.output());
    ASSERT_TRUE(frames.hasMatch()) << output;
    const int shown = frames.captured(1).toInt();
    const int expected = frames.captured(2).toInt();
    // Its frames against 25 a second of its time on screen, from its first frame to the item's
    // end: at most its length (4 s, and the player's last report), at least half of it. How many
    // frames this machine's renderer keeps up with is no matter here (75-90 % on a busy one):
    // some are counted, and never more than the file's 100.
    EXPECT_GE(expected, 50) << output;
    EXPECT_LE(expected, 125) << output;
    EXPECT_GE(shown, 1) << output;
    EXPECT_LE(shown, 100) << output;

    std::string seen;
    for (const std::string& s : statuses) {
        seen += s + "\n";
    }
    const auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    const auto withVideo =
        std::find_if(statuses.begin(), statuses.end(), [&](const std::string& s) {
            return s.rfind("VIDEO_PLAYER: ", 0) == 0 &&
                   endsWith(s, " on screen, online, video: software");
        });
    ASSERT_NE(withVideo, statuses.end()) << seen;
    // Once the video has ended, the status no longer names a video.
    EXPECT_NE(std::find_if(withVideo, statuses.end(),
                           [&](const std::string& s) { return endsWith(s, " on screen, online"); }),
              statuses.end())
        << seen;
    EXPECT_EQ(m_player.stop(), 0) << output;
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
