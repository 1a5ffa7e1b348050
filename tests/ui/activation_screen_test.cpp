// The real player under the X display: a fresh data folder goes from the start screen to the
// activation page, whose QR code (read back from the screen) is the identity of keepme.xml; the
// backend then activates the device and the player moves on to the playback screen.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <cstdlib>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "display_test.h"
#include "player_process.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo {
namespace {

using Json = nlohmann::ordered_json;

// Nested lists of pairs become JSON objects. The identity is the one the player sent, and the two
// token texts are those the test later looks for in the player's output.
std::string activationReply(const std::string& identity) {
    return Json{{"device",
                 {{"_id", "dev-ui-1"},
                  {"device_system_id", identity},
                  {"name", "Screen test"},
                  {"status", "active"},
                  {"is_activate", true},
                  {"company", "acme"},
                  {"player_app_version", "1.0.0"}}},
                {"tokens",
                 {{"access", {{"token", "ui-access-token"}, {"expires", "2030-01-01T00:00:00Z"}}},
                  {"refresh", {{"token", "ui-refresh-token"}}}}}}
        .dump();
}

// Runs the player process against a fake HTTPS backend that refuses activation until the test sets
// m_activated. The members are destroyed in reverse order, so the player goes before the server it
// talks to, and the folder with its files goes last.
class ActivationScreenTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        ASSERT_TRUE(m_dir.isValid());
        m_server.on("POST", "/player/v1/devices/activate",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        if (!m_activated) {
                            response.status = 404;
                            response.set_content("{}", "application/json");
                            return;
                        }
                        // Parsing with exceptions off gives a discarded value for a malformed
                        // body. That is not an object, so the identity becomes "", as it does when
                        // the key is absent.
                        const auto body = Json::parse(request.body, nullptr, false);
                        const std::string identity =
                            body.is_object() ? body.value("device_system_id", "") : "";
                        response.status = 200;
                        response.set_content(activationReply(identity), "application/json");
                    });
        m_server.respond("GET", "/player/v1/company-preference", 404, "{}");
        m_server.respond("GET", "/probe", 200, "ok", "text/plain");
        // Takes a log document for any index. The recorded requests are what logsWith() searches
        // later.
        m_server.onPattern("POST", "/[^/]+/_doc/.*",
                           [](const httplib::Request&, httplib::Response& response) {
                               response.status = 201;
                               response.set_content(R"({"result":"created"})", "application/json");
                           });
        m_server.start();

        const QString base = m_server.baseUrl();
        // The configuration carries the server's address, so it is built once the server has
        // started. Its caFile is the CA that a client must trust to accept the localhost
        // certificate of TestCa.
        const Json config{
            {"baseUrl", (base + "/player/v1/").toStdString()},
            {"cmsUrl", (base + "/cms/v1/").toStdString()},
            {"mqttBaseUrl", "localhost"},
            {"elasticUrl", base.toStdString()},
            {"caFile", test::TestCa::shared().caFile().toStdString()},
            {"connectivityProbeUrl", (base + "/probe").toStdString()},
            {"connectivityProbeHost", "localhost"},
        };
        QFile file(m_dir.filePath(QStringLiteral("config.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file object goes out of scope right after this, which flushes and closes it before
        // startPlayer() gives the path to another process.
        file.write(QByteArray::fromStdString(config.dump(2)));
    }

    // Runs even when an ASSERT has ended the test early. The player stops first, so that it does
    // not lose its backend while still running.
    void TearDown() override {
        m_player.stop(10000);
        m_server.stop();
    }

    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }

    void startPlayer() {
        // A failed ASSERT in a helper returns from the helper only; the test body goes on to its
        // next check.
        ASSERT_TRUE(m_player.start(m_dir.filePath(QStringLiteral("config.json")), dataDir()));
    }

    bool waitForOutput(const QString& line, int timeoutMs) {
        return m_player.waitForOutput(line, timeoutMs);
    }

    // The text of the QR code on screen, as zbarimg reads it ("" when none is found).
    QString decodeQr(const QImage& image) {
        // Each attempt overwrites the same picture, so after a failure the file holds the last
        // screen tried.
        const QString path = m_dir.filePath(QStringLiteral("screen.png"));
        image.save(path);
        QProcess zbar;
        // -Sdisable turns every kind of code off before QR is turned on again, and --raw leaves
        // out the type prefix, so the output is the bare text. If zbarimg is not installed,
        // waitForFinished() returns false and the result is empty.
        zbar.start(QStringLiteral("zbarimg"),
                   {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sdisable"),
                    QStringLiteral("-Sqrcode.enable"), path});
        if (!zbar.waitForFinished(30000)) {
            return {};
        }
        return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    }

    std::size_t logsWith(const std::string& activity) const {
        std::size_t count = 0;
        for (const auto& request : m_server.requests()) {
            // The quotes make the name match as a whole JSON string: "Application On" does not
            // count a document that says "Application Online".
            if (request.path.find("/_doc/") != std::string::npos &&
                request.body.find("\"" + activity + "\"") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    QTemporaryDir m_dir;
    test::HttpsFakeServer m_server;
    test::PlayerProcess m_player;
    // Set by the test's thread and read in the activation handler, which the server calls while
    // the test is waiting.
    std::atomic<bool> m_activated{false};
};

TEST_F(ActivationScreenTest, FreshDeviceShowsItsIdentityAsQrCodeAndMovesOnOnceActivated) {
    startPlayer();
    ASSERT_TRUE(waitForOutput(QStringLiteral("route: SPLASH"), 20000))
        << m_player.output().toStdString();
    ASSERT_TRUE(waitForOutput(QStringLiteral("route: UUID_VALIDATION"), 20000))
        << m_player.output().toStdString();

    // The identity file was written on entering the page.
    QFile identityFile(dataDir() + QStringLiteral("/Talva/keyStore/xml/keepme.xml"));
    ASSERT_TRUE(test::waitFor([&] { return identityFile.exists(); }, 5000));
    ASSERT_TRUE(identityFile.open(QIODevice::ReadOnly));
    // Accepts 36 lower-case hex digits and hyphens, the length of a UUID text (32 digits and 4
    // hyphens). Group 1 leaves out the tags, so it can be compared directly with the decoded code.
    const auto match = QRegularExpression(QStringLiteral("<child>([0-9a-f-]{36})</child>"))
                           .match(QString::fromUtf8(identityFile.readAll()));
    ASSERT_TRUE(match.hasMatch());
    const QString identity = match.captured(1);

    // The QR code on screen decodes to exactly that identity (once the page has painted).
    QString decoded;
    QImage screen;
    QElapsedTimer clock;
    clock.start();
    while (decoded.isEmpty() && clock.elapsed() < 20000) {
        // A condition that is never true makes this a half-second pause between attempts. An empty
        // result leads to another try until 20 seconds have passed, while a wrong but readable
        // code ends the loop at once and fails below.
        test::waitFor([] { return false; }, 500);
        screen = test::grabScreen();
        decoded = decodeQr(screen);
    }
    // EXPECT and not ASSERT, so that the test is still there to keep the picture when the texts
    // differ.
    EXPECT_EQ(decoded, identity);
    if (decoded != identity) {
        m_dir.setAutoRemove(false);  // keep the screen's picture for a look
        ADD_FAILURE() << "screen kept at " << m_dir.filePath("screen.png").toStdString() << "\n"
                      << m_player.output().toStdString();
    }
    // The pixel check below needs a real image, and this stops the test if the last grab gave
    // none.
    ASSERT_FALSE(screen.isNull());
    // The page is white around the code.
    EXPECT_EQ(screen.pixelColor(5, screen.height() - 5), QColor(Qt::white));

    // The backend activates the device: the next poll (within 10 s) succeeds, and 5 s later the
    // player moves on.
    m_activated = true;
    // The wait covers 10 s for the poll and 5 s for the delay, with 25 s to spare for a slow
    // machine.
    ASSERT_TRUE(waitForOutput(QStringLiteral("route: VIDEO_PLAYER"), 40000))
        << m_player.output().toStdString();
    // Nothing is scheduled: the playback screen shows its idle view, the built-in background
    // stretched over the screen.
    QImage background(
        QStringLiteral(TALVO_SOURCE_DIR "/src/ui/assets/default/default_image_cms.png"));
    ASSERT_FALSE(background.isNull());
    // Stretching moves pixels but keeps the centre at the centre, so this one colour can be
    // compared at any screen size or aspect ratio.
    const QColor expected = background.pixelColor(background.width() / 2, background.height() / 2);
    bool idle = false;
    QColor seen;
    clock.restart();
    // The route line can appear before the view is painted, so the screen is sampled again for up
    // to 15 seconds. `seen` keeps the last colour for the failure message.
    while (!idle && clock.elapsed() < 15000) {
        test::waitFor([] { return false; }, 300);
        const QImage player = test::grabScreen();
        seen = player.pixelColor(player.width() / 2, player.height() / 2);
        idle = test::near(seen, expected, 16);
    }
    EXPECT_TRUE(idle) << seen.name().toStdString() << " instead of "
                      << expected.name().toStdString();

    // Exactly one of each: the activation attempts that were answered with 404 must not have
    // logged a "Device Activated".
    EXPECT_EQ(logsWith("Application On"), 1U);
    EXPECT_EQ(logsWith("Device Activated"), 1U);
    // No token reaches the diagnostics.
    EXPECT_FALSE(m_player.output().contains(QStringLiteral("ui-access-token")));
    EXPECT_FALSE(m_player.output().contains(QStringLiteral("ui-refresh-token")));

    // Stopped here and not left to TearDown(), which ignores the exit code; a player that ends
    // with anything but 0 fails the test.
    EXPECT_EQ(m_player.stop(), 0) << m_player.output().toStdString();
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
