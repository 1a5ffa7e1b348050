// The real player on the X display, activated beforehand, against the development backend (and
// the real broker for live changes): what the playback screen draws, read from the screen.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QImage>
#include <nlohmann/json.hpp>

#include "screen_fixture.h"
#include "support/hostile_files.h"
#include "support/process_group.h"

namespace talvo {
namespace {

using namespace screens;

class PlaybackScreenTest : public ScreenTest {};

TEST_F(PlaybackScreenTest, PartitionsFillTheirGridCellsAndLaterOnesLieOverEarlierOnes) {
    const Json grid = Json::array({gridEntry("left", 1, 7, 1, 13), gridEntry("right", 7, 13, 1, 13),
                                   gridEntry("middle", 5, 9, 5, 9)});
    const Json partitions = Json::array(
        {Json{{"id", "left"}, {"items", Json::array({imageItem("i-red", "red.png", 600)})}},
         Json{{"id", "right"}, {"items", Json::array({imageItem("i-blue", "blue.png", 600)})}},
         Json{{"id", "middle"}, {"items", Json::array({imageItem("i-green", "green.png", 600)})}}});
    startPlayer(Json::array({schedule(grid, partitions)}));
    // Cells are 160 x 90 on a 1920 x 1080 screen; the middle spans x 640-1280, y 360-720.
    expectScreen({{"left half", 300, 200, kRed},
                  {"left half, beside the middle", 600, 540, kRed},
                  {"right half", 1600, 200, kBlue},
                  {"right half, beside the middle", 1320, 540, kBlue},
                  {"middle over the left half", 680, 540, kGreen},
                  {"middle over the right half", 1240, 540, kGreen},
                  // Online: no badge over the top-left corner.
                  {"no offline badge", 30, 35, kRed}});
}

TEST_F(PlaybackScreenTest, ImagesFollowTheirFitModeAndOrientation) {
    // Six partitions of 640 x 540: three above, three below.
    const Json grid =
        Json::array({gridEntry("stretch", 1, 5, 1, 7), gridEntry("fill", 5, 9, 1, 7),
                     gridEntry("contain", 9, 13, 1, 7), gridEntry("fitwidth-tall", 1, 5, 7, 13),
                     gridEntry("fitwidth-wide", 5, 9, 7, 13), gridEntry("turned", 9, 13, 7, 13)});
    const auto partition = [](const std::string& id, const Json& item) {
        return Json{{"id", id}, {"items", Json::array({item})}};
    };
    const Json partitions = Json::array(
        {partition("stretch", imageItem("f-stretch", "tall.png", 600, "stretch")),
         partition("fill", imageItem("f-fill", "tall.png", 600, "fill")),
         partition("contain", imageItem("f-contain", "tall.png", 600, "contain")),
         partition("fitwidth-tall", imageItem("f-fitwidth-tall", "tall.png", 600, "fitWidth")),
         partition("fitwidth-wide", imageItem("f-fitwidth-wide", "wide.png", 600, "fitWidth")),
         // A portrait item on a landscape screen: three quarter turns clockwise, so the top
         // of the picture (red) comes to the left.
         partition("turned", imageItem("f-turned", "halves.png", 600, "stretch", "portrait"))});
    startPlayer(Json::array({schedule(grid, partitions)}));
    // Tall picture (1:2, green inside a red border) and wide picture (4:1, the same).
    expectScreen({
        {"stretch: border along the top", 320, 5, kRed},
        {"stretch: border along the left", 5, 270, kRed},
        {"stretch: inside", 320, 270, kGreen},
        {"fill: top cut off", 640 + 320, 5, kGreen},
        {"fill: border along the left", 640 + 5, 270, kRed},
        {"contain: whole height, border at the top", 1280 + 320, 5, kRed},
        {"contain: bars at the sides", 1280 + 5, 270, kBlack},
        {"fitWidth, tall picture: full width, top cut off", 320, 540 + 5, kGreen},
        {"fitWidth, tall picture: border along the left", 5, 540 + 270, kRed},
        {"fitWidth, wide picture: bars above", 640 + 320, 540 + 5, kBlack},
        {"fitWidth, wide picture: border along the left", 640 + 5, 540 + 270, kRed},
        {"turned: top of the picture at the left, high", 1280 + 160, 540 + 80, kRed},
        {"turned: top of the picture at the left, low", 1280 + 160, 540 + 460, kRed},
        {"turned: bottom of the picture at the right", 1280 + 480, 540 + 270, kBlue},
    });
}

TEST_F(PlaybackScreenTest, WithoutNetworkTheIdleViewShowsTheStoredBackgroundUnderTheBadge) {
    ASSERT_TRUE(QDir().mkpath(dataDir() + QStringLiteral("/BackImage")));
    const QString background = dataDir() + QStringLiteral("/BackImage/background.png");
    writeImage(background, {640, 360}, kMagenta);
    Options options;
    options.probeAnswers = false;
    options.storedBackground = background;
    startPlayer(Json::array(), options);
    const QImage screen = test::waitForScreen(
        [](const QImage& image) {
            return test::near(at(image, 0.5, 0.5), kMagenta) &&
                   !test::near(image.pixelColor(20, 35), kMagenta);
        },
        30000);
    EXPECT_TRUE(test::near(at(screen, 0.5, 0.5), kMagenta))
        << at(screen, 0.5, 0.5).name().toStdString();
    EXPECT_TRUE(test::near(at(screen, 0.1, 0.5), kMagenta));
    // The badge: red at 60 % over the background, in the top-left corner.
    const QColor badge = screen.pixelColor(20, 35);
    EXPECT_GT(badge.red(), 200) << badge.name().toStdString();
    EXPECT_LT(badge.blue(), 150) << badge.name().toStdString() << m_player.output().toStdString();
    EXPECT_TRUE(test::near(screen.pixelColor(200, 35), kMagenta));  // right of the badge
}

TEST_F(PlaybackScreenTest, AnUpdateRestartsTheItemOnScreenAndADeletionLetsItFinish) {
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json partitions = Json::array({Json{{"id", "only"},
                                              {"items", Json::array({
                                                            imageItem("item-a", "red.png", 8),
                                                            imageItem("item-b", "green.png", 8),
                                                            imageItem("item-c", "blue.png", 8),
                                                        })}}});
    Options options;
    options.withBroker = true;
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    const auto colourNow = [] { return at(test::grabScreen(), 0.5, 0.5); };

    // The first item shows; its file is replaced: it starts again at once with the new file.
    expectScreen({{"first item", 960, 540, kRed}});
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("Subscribed to topic: "), 20000))
        << m_player.output().toStdString();
    ASSERT_TRUE(publish(Json{{"type", "updateContent"},
                             {"content_id", "item-a"},
                             {"file_type", "image/png"},
                             {"signed_url", m_backend.origin() + "/files/yellow.png"},
                             {"duration", 8}}));
    QColor seen;
    ASSERT_TRUE(test::waitFor(
        [&] {
            seen = colourNow();
            return !test::near(seen, kRed);
        },
        8000));
    EXPECT_TRUE(test::near(seen, kYellow)) << seen.name().toStdString();

    // The second item is deleted while it shows: it plays to its end, and the cycle goes on with
    // the first item of the new list (the third is not next).
    expectScreen({{"second item", 960, 540, kGreen}}, 15000);
    ASSERT_TRUE(publish(Json{{"type", "deleteContent"}, {"content_id", "item-b"}}));
    test::waitFor([] { return false; }, 2500);
    EXPECT_TRUE(test::near(colourNow(), kGreen));
    ASSERT_TRUE(test::waitFor(
        [&] {
            seen = colourNow();
            return !test::near(seen, kGreen);
        },
        10000));
    EXPECT_TRUE(test::near(seen, kYellow)) << seen.name().toStdString();
}

// A file replaced at the backend under its old name (a re-upload): the update fetches it again and
// the item on screen shows the new picture, not the one decoded before.
TEST_F(PlaybackScreenTest, AnUpdateWithTheSameFileNameShowsTheNewFile) {
    writeImage(file("poster.png"), {320, 180}, kRed);
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json partitions = Json::array(
        {Json{{"id", "only"}, {"items", Json::array({imageItem("poster", "poster.png", 60)})}}});
    Options options;
    options.withBroker = true;
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    expectScreen({{"the first upload", 960, 540, kRed}});
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("Subscribed to topic: "), 20000))
        << m_player.output().toStdString();

    writeImage(file("poster.png"), {320, 180}, kYellow);
    ASSERT_TRUE(publish(Json{{"type", "updateContent"},
                             {"content_id", "poster"},
                             {"file_type", "image/png"},
                             {"signed_url", m_backend.origin() + "/files/poster.png?v=2"},
                             {"duration", 60}}));
    expectScreen({{"the re-upload", 960, 540, kYellow}}, 15000);
    int fetches = 0;
    for (const Json& request : m_backend.requests("files")) {
        fetches += request.value("path", "") == "/files/poster.png" ? 1 : 0;
    }
    EXPECT_EQ(fetches, 2);
}

// A device deleted from afar goes back to activation; once activated again (here under
// another id) the playback screen starts afresh: its broker session listens on the new device's
// topic, and nothing of the old screen answers on the old one.
TEST_F(PlaybackScreenTest, AfterADeletionAndANewActivationOnlyTheNewDeviceAnswers) {
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json schedules = Json::array({schedule(
        grid, Json::array({Json{{"id", "only"},
                                {"items", Json::array({imageItem("item-a", "red.png", 60)})}}}))});
    Options options;
    options.withBroker = true;
    startPlayer(schedules, options);
    expectScreen({{"before the deletion", 960, 540, kRed}});
    ASSERT_TRUE(
        m_player.waitForOutput(QStringLiteral("Subscribed to topic: device/dev-screen"), 20000))
        << m_player.output().toStdString();

    // The backend will activate the same box as another device, with a schedule it has not
    // confirmed yet.
    Json again = schedules;
    again[0]["id"] = "screen-again";
    Json scenario = m_world.scenario(again);
    scenario["devices"][0]["id"] = "dev-screen-2";
    std::string error;
    ASSERT_TRUE(m_backend.replaceScenario(scenario, &error)) << error;
    ASSERT_TRUE(publish(Json{{"type", "deviceDelete"}}));
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("route: UUID_VALIDATION"), 20000))
        << m_player.output().toStdString();
    ASSERT_TRUE(
        m_player.waitForOutput(QStringLiteral("Subscribed to topic: device/dev-screen-2"), 60000))
        << m_player.output().toStdString();
    expectScreen({{"after the new activation", 960, 540, kRed}});

    // A snapshot asked of each id: only the new one answers.
    const auto ask = [&](const char* device, const std::string& requestId) {
        return m_broker->publish(
            QStringLiteral("device/") + QLatin1String(device),
            QString::fromStdString(Json{
                {"type", "Snapshot"}, {"Snapshot", {{"request_id", requestId}, {"device", device}}}}
                                       .dump()));
    };
    const auto uploaded = [&](const std::string& requestId) {
        for (const Json& entry : m_backend.requests("snapshot")) {
            if (entry.value("path", "") == "/player/v1/snapshot/" + requestId) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(ask(kDeviceId, "old-id"));
    ASSERT_TRUE(ask("dev-screen-2", "new-id"));
    EXPECT_TRUE(test::waitFor([&] { return uploaded("new-id"); }, 20000))
        << m_player.output().toStdString();
    test::waitFor([] { return false; }, 3000);
    EXPECT_FALSE(uploaded("old-id")) << m_player.output().toStdString();
}

TEST_F(PlaybackScreenTest, ImagesAndVideosFollowEachOtherAndAVideoThatCannotOpenIsSkipped) {
    ASSERT_TRUE(writeVideo(file("blue.mp4"), "blue", 3));
    ASSERT_TRUE(writeVideo(file("green.mp4"), "lime", 3));
    QFile broken(file("broken.mp4"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(4096, 'x'));
    broken.close();
    const auto video = [](const std::string& id, const std::string& name) {
        return Json{{"id", id},
                    {"file", name},
                    {"duration", 3},
                    {"volume", 0.5},
                    {"orientation", "landscape"}};
    };
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json partitions = Json::array({Json{
        {"id", "only"},
        {"items", Json::array({imageItem("v-red", "red.png", 3), video("v-blue", "blue.mp4"),
                               video("v-broken", "broken.mp4"), video("v-green", "green.mp4")})}}});
    startPlayer(Json::array({schedule(grid, partitions)}));

    // Image to video, video to video (the broken one between is skipped), video to image.
    expectScreen({{"first image", 960, 540, kRed}});
    const std::vector<std::string> runs = watchMiddle(14000);
    std::vector<std::string> main;
    for (const std::string& name : runs) {
        if (name == "red" || name == "blue" || name == "green") {
            main.push_back(name);
        }
    }
    std::string seen;
    for (const std::string& name : runs) {
        seen += name + " ";
    }
    ASSERT_GE(main.size(), 3U) << seen;
    const std::vector<std::string> expected{"red", "blue", "green", "red"};
    EXPECT_TRUE(std::search(main.begin(), main.end(), expected.begin(), expected.end()) !=
                main.end())
        << seen;

    // Each video played once through; the one that could not open logged no end.
    ASSERT_TRUE(test::waitFor([&] { return documents("Play Finished", "v-green") >= 1; }, 10000));
    EXPECT_GE(documents("Play Finished", "v-blue"), 1);
    EXPECT_EQ(documents("Play Finished", "v-broken"), 0);
    EXPECT_TRUE(m_player.running());
}

TEST_F(PlaybackScreenTest, WithoutASoundDeviceVideosPlaySilent) {
    ASSERT_TRUE(writeVideo(file("blue.mp4"), "blue", 3));
    QTemporaryDir noSound;
    ASSERT_TRUE(noSound.isValid());
    Options options;
    options.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), noSound.path());
    options.environment.insert(QStringLiteral("PULSE_SERVER"),
                               QStringLiteral("unix:") + noSound.filePath(QStringLiteral("none")));
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json partitions =
        Json::array({Json{{"id", "only"},
                          {"items", Json::array({imageItem("s-red", "red.png", 2),
                                                 Json{{"id", "s-blue"},
                                                      {"file", "blue.mp4"},
                                                      {"volume", 1},
                                                      {"orientation", "landscape"}}})}}});
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    const QImage screen = test::waitForScreen(
        [](const QImage& image) { return colourName(at(image, 0.5, 0.5)) == "blue"; }, 20000);
    EXPECT_EQ(colourName(at(screen, 0.5, 0.5)), "blue") << m_player.output().toStdString();
    ASSERT_TRUE(test::waitFor([&] { return documents("Play Finished", "s-blue") >= 1; }, 15000))
        << m_player.output().toStdString();
    EXPECT_TRUE(m_player.running());
    EXPECT_EQ(m_player.stop(), 0) << m_player.output().toStdString();
}

TEST_F(PlaybackScreenTest, OnAPortraitScreenALandscapeItemTurnsAQuarterAndTheScreenshotShowsIt) {
    // A portrait display of its own; the player's own screenshot, uploaded on request, shows
    // what it draws there.
    QProcess xvfb;
    test::bindToThisProcess(xvfb);
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1080x1920x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    ASSERT_TRUE(test::waitFor([&] { return xvfb.canReadLine(); }, 15000));
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine()).trimmed();
    // The player goes before its display, which it would otherwise lose under it.
    struct StopXvfb {
        QProcess& process;
        test::PlayerProcess& player;
        ~StopXvfb() {
            player.stop(10000);
            process.terminate();
            process.waitForFinished(5000);
        }
    } stopXvfb{xvfb, m_player};

    Options options;
    options.withBroker = true;
    options.environment.insert(QStringLiteral("DISPLAY"), display);
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13),
                                   // The badge corner stays clear: a marker partition.
                                   gridEntry("marker", 1, 3, 12, 13)});
    const Json partitions = Json::array(
        {Json{{"id", "only"},
              {"items",
               Json::array({imageItem("p-halves", "halves.png", 600, "stretch", "landscape")})}},
         Json{{"id", "marker"}, {"items", Json::array({imageItem("p-green", "green.png", 600)})}}});
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("Subscribed to topic: "), 20000))
        << m_player.output().toStdString();

    // Asked until the picture shows the layout (downloads may still be under way).
    QImage shot;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const std::string requestId = "portrait-" + std::to_string(attempt);
        ASSERT_TRUE(
            publish(Json{{"type", "Snapshot"},
                         {"Snapshot", {{"request_id", requestId}, {"device", kDeviceId}}}}));
        Json upload;
        ASSERT_TRUE(test::waitFor(
            [&] {
                for (const Json& entry : m_backend.requests("snapshot")) {
                    if (entry.value("path", "") == "/player/v1/snapshot/" + requestId &&
                        entry.contains("savedAs")) {
                        upload = entry;
                        return true;
                    }
                }
                return false;
            },
            20000))
            << m_player.output().toStdString();
        shot = QImage(QString::fromStdString(upload["savedAs"].get<std::string>()));
        ASSERT_FALSE(shot.isNull());
        if (colourName(at(shot, 0.75, 0.3)) == "red" &&
            colourName(at(shot, 0.1, 0.96)) == "green") {
            break;
        }
        test::waitFor([] { return false; }, 1000);
    }
    // The whole screen at pixel ratio 1.
    EXPECT_EQ(shot.size(), QSize(1080, 1920));
    // The top of the picture (red) turned to the right, its bottom (blue) to the left.
    EXPECT_EQ(colourName(at(shot, 0.75, 0.3)), "red");
    EXPECT_EQ(colourName(at(shot, 0.75, 0.6)), "red");
    EXPECT_EQ(colourName(at(shot, 0.25, 0.3)), "blue");
    EXPECT_EQ(colourName(at(shot, 0.25, 0.6)), "blue");
    EXPECT_EQ(colourName(at(shot, 0.1, 0.96)), "green");
}

// A row of a kind the player does not know (here widgets whose addresses name none of weather,
// clock or RSS) shows for its duration, 10 seconds when that is not usable, is logged like any
// other, and the partition goes on.
TEST_F(PlaybackScreenTest, AnItemOfAKindThePlayerDoesNotKnowShowsForItsDurationAndThenTheNext) {
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json items = Json::array({Json{{"id", "u-first"},
                                         {"url", "ticker"},
                                         {"type", "widget"},
                                         {"html_url", "${BASE}/files/ticker.html"},
                                         {"duration", 3}},
                                    Json{{"id", "u-widget"},
                                         {"url", "odd"},
                                         {"type", "widget"},
                                         {"html_url", "${BASE}/files/odd.html"},
                                         {"duration", 0}},
                                    imageItem("i-blue", "blue.png", 600)});
    startPlayer(
        Json::array({schedule(grid, Json::array({Json{{"id", "only"}, {"items", items}}}))}));
    // Three seconds, then ten, then the picture.
    expectScreen({{"the item after them", 960, 540, kBlue}}, 60000);
    ASSERT_TRUE(test::waitFor(
        [&] {
            return documents("Play Finished", "u-first") >= 1 &&
                   documents("Play Finished", "u-widget") >= 1;
        },
        20000))
        << playLog() << m_player.output().toStdString();
    EXPECT_GE(documents("Play Started", "u-first"), 1);
    EXPECT_GE(documents("Play Started", "u-widget"), 1);
}

// A picture that cannot be shown (not a picture; a decompression bomb, also with the environment
// lifting the image size limit) shows the idle view for its time and the cycle goes on. Inside a
// partition the stored background is drawn centred at its own size, as for a partition with
// nothing to play.
TEST_F(PlaybackScreenTest, APictureThatCannotBeShownShowsTheIdleViewAndTheCycleGoesOn) {
    QFile broken(file("broken.png"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(4096, 'x'));
    broken.close();
    ASSERT_TRUE(test::writePngBomb(file("bomb.png"), 20000, 20000));
    ASSERT_TRUE(QDir().mkpath(dataDir() + QStringLiteral("/BackImage")));
    const QString background = dataDir() + QStringLiteral("/BackImage/background.png");
    writeImage(background, {320, 180}, kMagenta);
    Options options;
    options.storedBackground = background;
    options.environment.insert(QStringLiteral("QT_IMAGEIO_MAXALLOC"), QStringLiteral("0"));
    const Json grid =
        Json::array({gridEntry("left", 1, 7, 1, 13), gridEntry("right", 7, 13, 1, 13)});
    const Json partitions =
        Json::array({Json{{"id", "left"},
                          {"items", Json::array({imageItem("a-broken", "broken.png", 8),
                                                 imageItem("b-bomb", "bomb.png", 8),
                                                 imageItem("c-green", "green.png", 600)})}},
                     Json{{"id", "right"}, {"items", Json::array()}}});
    // (Fetched in the order of their ids, so they come up in list order.)
    startPlayer(Json::array({schedule(grid, partitions)}), options);
    // The background in the middle of each half, at its own size: black around it.
    const std::vector<Probe> idleViews{
        {"left: background in the middle", 480, 540, kMagenta},
        {"left: around the background", 480, 300, kBlack},
        {"left: beside the background", 150, 540, kBlack},
        {"right (nothing to play): background in the middle", 1440, 540, kMagenta},
        {"right: around the background", 1440, 300, kBlack}};
    expectScreen(idleViews);
    // The bomb's turn: the idle view again.
    ASSERT_TRUE(test::waitFor([&] { return documents("Play Started", "b-bomb") >= 1; }, 30000))
        << m_player.output().toStdString();
    expectScreen(idleViews);
    expectScreen({{"the picture after them", 480, 540, kGreen}}, 30000);
    EXPECT_TRUE(test::waitFor(
        [&] {
            return documents("Play Finished", "a-broken") >= 1 &&
                   documents("Play Finished", "b-bomb") >= 1;
        },
        60000))
        << playLog();
    EXPECT_TRUE(m_player.running());
    // The player's memory never came near the bomb's 1.5 GiB.
    QFile status(QStringLiteral("/proc/%1/status").arg(m_player.pid()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QString peak = QString::fromLatin1(status.readAll())
                             .section(QStringLiteral("VmHWM:"), 1)
                             .section(QLatin1Char('\n'), 0, 0)
                             .trimmed();
    EXPECT_LT(peak.section(QLatin1Char(' '), 0, 0).toLongLong(), 1024 * 1024) << peak.toStdString();
}

// Two screenshots asked for in quick succession: each upload sends a whole picture of its own,
// each from a file of its own, which stays until that upload has ended and goes then.
TEST_F(PlaybackScreenTest, EachSnapshotUploadsItsOwnCaptureWhichGoesOnceUploaded) {
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json schedules = Json::array({schedule(
        grid, Json::array({Json{{"id", "only"},
                                {"items", Json::array({imageItem("i-red", "red.png", 600)})}}}))});
    Options options;
    options.withBroker = true;
    // The backend holds each upload's answer for a while.
    options.faults = Json::array({Json{{"endpoint", "snapshot"}, {"delayMs", 4000}}});
    startPlayer(schedules, options);
    expectScreen({{"picture", 960, 540, kRed}});
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("Subscribed to topic: "), 20000))
        << m_player.output().toStdString();

    const QDir shots(dataDir() + QStringLiteral("/ScreenShot"));
    const auto captures = [&] {
        return shots.entryList({QStringLiteral("capture-*")}, QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    };
    for (const char* id : {"twin-1", "twin-2"}) {
        ASSERT_TRUE(publish(
            Json{{"type", "Snapshot"}, {"Snapshot", {{"request_id", id}, {"device", kDeviceId}}}}));
    }
    // While the uploads wait for their answers, each has its own file.
    EXPECT_TRUE(test::waitFor([&] { return captures() == 2; }, 15000))
        << captures() << "\n"
        << m_player.output().toStdString();
    const auto saved = [&] {
        std::vector<std::string> files;
        for (const Json& entry : m_backend.requests("snapshot")) {
            if (entry.contains("savedAs") && entry["status"] == 200) {
                files.push_back(entry["savedAs"].get<std::string>());
            }
        }
        return files;
    };
    ASSERT_TRUE(test::waitFor([&] { return saved().size() == 2; }, 30000))
        << m_player.output().toStdString();
    for (const std::string& path : saved()) {
        const QImage shot(QString::fromStdString(path));
        EXPECT_EQ(shot.size(), QSize(1920, 1080)) << path;
        EXPECT_EQ(colourName(at(shot, 0.5, 0.5)), "red") << path;
    }
    // Both uploads have ended: their files have gone.
    EXPECT_TRUE(test::waitFor([&] { return captures() == 0; }, 10000)) << captures();
}

// The download overlay shows file names as they are: a name written as markup (a heading) stays
// one line of text in the overlay's own size.
TEST_F(PlaybackScreenTest, TheDownloadOverlayShowsAFileNameWrittenAsMarkupAsText) {
    const std::string markup = "<h1>" + std::string(30, 'M') + ".png";
    const Json grid = Json::array({gridEntry("only", 1, 13, 1, 13)});
    const Json items = Json::array(
        {imageItem("i-black", "black.png", 600),
         Json{{"id", "i-markup"},
              {"file", "markup.png"},
              {"fileSize", 5000},
              {"signedUrl", "${BASE}/files/%3Ch1%3E" + std::string(30, 'M') + ".png"}}});
    writeImage(file("black.png"), {320, 180}, kBlack);
    // Its download is held: the overlay shows its name meanwhile.
    Options options;
    options.faults = Json::array(
        {Json{{"endpoint", "files"}, {"file", markup}, {"hang", true}, {"hangSeconds", 120}}});
    startPlayer(
        Json::array({schedule(grid, Json::array({Json{{"id", "only"}, {"items", items}}}))}),
        options);
    const auto held = [&] {
        for (const Json& entry : m_backend.requests("files")) {
            if (entry.contains("fault")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::waitFor(held, 60000)) << m_player.output().toStdString();
    // The rows of the overlay's corner that hold cyan text, from the first to the last.
    const auto textHeight = [](const QImage& screen) {
        int top = -1;
        int bottom = -1;
        for (int y = 800; y < screen.height(); ++y) {
            for (int x = 0; x < 1400; ++x) {
                const QColor c = screen.pixelColor(x, y);
                if (c.red() < 90 && c.green() > 160 && c.blue() > 160) {
                    top = top < 0 ? y : top;
                    bottom = y;
                    break;
                }
            }
        }
        return top < 0 ? 0 : bottom - top + 1;
    };
    const QImage screen =
        test::waitForScreen([&](const QImage& image) { return textHeight(image) > 0; }, 20000);
    // One line of the overlay's text is about 12 rows high; the heading would be about twice that.
    EXPECT_GT(textHeight(screen), 5) << m_player.output().toStdString();
    EXPECT_LT(textHeight(screen), 18);
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
