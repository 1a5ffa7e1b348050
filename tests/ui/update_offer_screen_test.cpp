// The real player, activated beforehand, against the development backend, which offers another
// player version with every schedule page: the fetched schedule is on screen while the package's
// download still hangs, and an offer that cannot be installed here is never downloaded.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QFile>
#include <nlohmann/json.hpp>

#include "screen_fixture.h"

namespace talvo {
namespace {

using namespace screens;

class UpdateOfferScreenTest : public ScreenTest {
  protected:
    // Starts the backend offering version 99.0.0 (a signed package whose download never
    // answers) and a schedule of one red image, and the player with `extraConfig`.
    void startWithOffer(const Json& extraConfig) {
        QFile package(file("talvo-update.bin"));
        ASSERT_TRUE(package.open(QIODevice::WriteOnly));
        package.write(QByteArray(200 * 1024, 'u'));
        package.close();
        QString output;
        ASSERT_EQ(test::runCommand("openssl",
                                   {"pkeyutl", "-sign", "-inkey",
                                    test::devBackendMaterial().signingKey, "-rawin", "-in",
                                    file("talvo-update.bin"), "-out", file("talvo-update.bin.sig")},
                                   &output),
                  0)
            << output.toStdString();

        const Json schedules = Json::array({schedule(
            Json::array({gridEntry("only", 1, 13, 1, 13)}),
            Json::array({Json{{"id", "only"},
                              {"items", Json::array({imageItem("i-red", "red.png", 600)})}}}))});
        test::ActivatedPlayerWorld::Options world;
        world.probeFile = "red.png";
        world.extraConfig = extraConfig;
        QString error;
        m_backendStarted = true;
        ASSERT_TRUE(m_world.start(m_backend, schedules, world, &error)) << error.toStdString();
        Json scenario = m_world.scenario(schedules);
        scenario["softwareUpdate"] = Json{{"version", "99.0.0"}, {"file", "talvo-update.bin"}};
        scenario["faults"] = Json::array({Json{{"endpoint", "files"},
                                               {"file", "talvo-update.bin"},
                                               {"hang", true},
                                               {"hangSeconds", 120}}});
        std::string refused;
        ASSERT_TRUE(m_backend.replaceScenario(scenario, &refused)) << refused;

        ASSERT_TRUE(m_player.start(m_world.configFile(), dataDir()));
        ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("route: VIDEO_PLAYER"), 30000))
            << m_player.output().toStdString();
    }

    // The requests for the package so far, and how many of them were answered.
    std::pair<int, int> packageRequests() const {
        int asked = 0;
        int answered = 0;
        for (const Json& entry : m_backend.requests("files")) {
            if (entry.value("path", "") == "/files/talvo-update.bin") {
                ++asked;
                answered += entry.contains("status") && !entry["status"].is_null() ? 1 : 0;
            }
        }
        return {asked, answered};
    }
};

TEST_F(UpdateOfferScreenTest, TheFetchedScheduleShowsWhileTheUpdateIsStillDownloading) {
    startWithOffer(
        Json{{"updatePublicKeyFile", test::devBackendMaterial().signingPublicKey.toStdString()},
             {"updateInstallerCommand", Json::array({"/bin/true"})}});
    // The download has begun and hangs...
    ASSERT_TRUE(test::waitFor([&] { return packageRequests().first == 1; }, 30000))
        << m_player.output().toStdString();
    // ...and the schedule of the same fetch is stored and on screen all the same.
    expectScreen({{"the schedule's image", 960, 540, kRed}});
    EXPECT_EQ(packageRequests(), std::make_pair(1, 0));
}

TEST_F(UpdateOfferScreenTest, AnUpdateThatCannotBeInstalledIsNotDownloaded) {
    // An installer, but no publisher key.
    startWithOffer(Json{{"updateInstallerCommand", Json::array({"/bin/true"})}});
    expectScreen({{"the schedule's image", 960, 540, kRed}});
    test::waitFor([] { return false; }, 2000);
    EXPECT_EQ(packageRequests().first, 0);
    EXPECT_EQ(m_player.output().count(QStringLiteral(
                  "update 99.0.0 offered, but it cannot be installed here (no publisher key is "
                  "configured): nothing is downloaded")),
              1)
        << m_player.output().toStdString();
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
