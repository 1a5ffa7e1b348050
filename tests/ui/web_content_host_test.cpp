// The web view adapter between the web screens and QML: which view report answers which request,
// page messages, the permission dialog, and silence after release.
#include <gtest/gtest.h>

#include <QUrl>
#include <optional>
#include <vector>

#include "core/web/permission_prompt.h"
#include "display_test.h"
#include "player_process.h"
#include "support/fake_clock.h"
#include "support/qt_test_app.h"
#include "ui/web_content_host.h"

namespace talvo {
namespace {

class WebContentHostTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        QObject::connect(&host, &WebContentHost::loadRequested,
                         [this](const QUrl& url) { requested.push_back(url); });
        QObject::connect(&host, &WebContentHost::permissionAnswered,
                         [this](const QUrl&, int feature, bool granted) {
                             answers.emplace_back(feature, granted);
                         });
    }

    // Lets the host's queued reports run.
    static void settle() {
        test::waitFor([] { return false; }, 30);
    }

    WebContentHost host;
    std::vector<QUrl> requested;
    std::vector<std::pair<int, bool>> answers;
};

TEST_F(WebContentHostTest, ALoadIsAnsweredOnceByTheEndOfItsOwnPage) {
    std::vector<bool> reports;
    host.loadHtml(QStringLiteral("<p>₹ 10</p>"), [&](bool ok) { reports.push_back(ok); });
    ASSERT_EQ(requested.size(), 1u);
    const QUrl page = requested.back();
    EXPECT_EQ(page.adjusted(QUrl::RemoveFragment),
              WebContentHost::dataUrl(QStringLiteral("<p>₹ 10</p>")));
    EXPECT_TRUE(page.toString().startsWith(QStringLiteral("data:text/html;charset=utf-8;")));

    // Another page's end, and a web page's, do not answer it; its own does, once, and later.
    host.reportLoadEnded(WebContentHost::dataUrl(QStringLiteral("<p>other</p>")), true);
    host.reportLoadEnded(QUrl(QStringLiteral("http://example.test/")), true);
    host.reportLoadEnded(page, false);
    EXPECT_TRUE(reports.empty()) << "answered inside the view's report";
    settle();
    host.reportLoadEnded(page, true);
    settle();
    EXPECT_EQ(reports, std::vector<bool>{false});

    // A web address may be redirected: the end of any web load answers it.
    host.loadUrl(QUrl(QStringLiteral("http://example.test/a")),
                 [&](bool ok) { reports.push_back(ok); });
    host.reportLoadEnded(page, true);
    host.reportLoadEnded(QUrl(QStringLiteral("http://example.test/b")), true);
    settle();
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
}

// A load is answered once its document is being shown, not when all of the page has loaded; the
// document of another load (the loading page before a web address, an earlier page) or an error
// page does not answer it.
TEST_F(WebContentHostTest, ALoadIsAnsweredOnceItsOwnDocumentShows) {
    const auto shown = [this](const QString& mark) {
        host.reportConsoleMessage(QLatin1String(WebContentHost::kDocumentShownPrefix) + mark);
    };
    std::vector<int> reports;
    host.loadHtml(QStringLiteral("<h3>Loading...</h3>"), {});
    const QString loadingMark = u'#' + requested.back().fragment();
    host.loadUrl(QUrl(QStringLiteral("http://example.test/board")),
                 [&](bool ok) { reports.push_back(ok ? 1 : 0); });
    shown(loadingMark);
    shown(QStringLiteral("chrome-error://chromewebdata/"));
    settle();
    EXPECT_TRUE(reports.empty());
    // Redirected elsewhere on the web: still its document.
    shown(QStringLiteral("https://example.test/board/today"));
    EXPECT_TRUE(reports.empty()) << "answered inside the view's report";
    settle();
    EXPECT_EQ(reports, std::vector<int>{1});
    // The page's resources may fail later: that changes nothing.
    host.reportLoadEnded(QUrl(QStringLiteral("https://example.test/board/today")), false);
    settle();
    EXPECT_EQ(reports, std::vector<int>{1});

    // Two documents given as text: each load is answered by its own document only.
    host.loadHtml(QStringLiteral("<p>first</p>"), [&](bool) { reports.push_back(2); });
    const QString firstMark = u'#' + requested.back().fragment();
    host.loadHtml(QStringLiteral("<p>second</p>"), [&](bool) { reports.push_back(3); });
    const QString secondMark = u'#' + requested.back().fragment();
    ASSERT_NE(firstMark, secondMark);
    shown(firstMark);
    shown(QStringLiteral("http://example.test/"));
    settle();
    EXPECT_EQ(reports, std::vector<int>{1});
    shown(secondMark);
    settle();
    EXPECT_EQ(reports, (std::vector<int>{1, 3}));
}

TEST_F(WebContentHostTest, ANewLoadReplacesOneUnderWay) {
    std::vector<int> reports;
    host.loadHtml(QStringLiteral("<p>loading</p>"), [&](bool) { reports.push_back(1); });
    host.loadUrl(QUrl(QStringLiteral("http://example.test/")), [&](bool) { reports.push_back(2); });
    host.reportLoadEnded(requested.front(), true);
    host.reportLoadEnded(requested.back(), true);
    settle();
    EXPECT_EQ(reports, std::vector<int>{2});
}

TEST_F(WebContentHostTest, InitialisationWaitsForTheViewAndNothingArrivesAfterRelease) {
    std::optional<bool> initialised;
    host.initialise([&](bool ok) { initialised = ok; });
    settle();
    EXPECT_FALSE(initialised.has_value());
    host.reportViewReady();
    settle();
    EXPECT_EQ(initialised, std::optional<bool>(true));

    std::vector<QString> messages;
    bool loaded = false;
    host.setPageMessageHandler([&](const QString& m) { messages.push_back(m); });
    host.loadUrl(QUrl(QStringLiteral("http://example.test/")), [&](bool) { loaded = true; });
    host.reportConsoleMessage(QStringLiteral("talvo-host-message:videoEnded"));
    host.reportConsoleMessage(QStringLiteral("videoEnded"));  // not a host message
    settle();
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("videoEnded")});

    host.reportConsoleMessage(QStringLiteral("talvo-host-message:videoEnded"));
    host.reportLoadEnded(QUrl(QStringLiteral("http://example.test/")), true);
    host.release();
    settle();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_FALSE(loaded);
    host.loadHtml(QStringLiteral("<p>late</p>"), [&](bool) { loaded = true; });
    EXPECT_EQ(requested.size(), 1u) << "a released view loads nothing";
}

// The view's termination statuses reach the screen as how the renderer ended, from the event loop,
// once for each report, and not after release.
TEST_F(WebContentHostTest, ARendererEndReachesTheScreenAfterTheViewsReportUntilRelease) {
    std::vector<std::pair<RendererEnd, int>> ends;
    host.setRendererEndedHandler([&](RendererEnd how, int code) { ends.emplace_back(how, code); });
    host.reportRendererEnded(3, 9);
    EXPECT_TRUE(ends.empty()) << "reported inside the view's report";
    settle();
    host.reportRendererEnded(2, 11);
    host.reportRendererEnded(0, 0);
    host.reportRendererEnded(1, 1);
    host.reportRendererEnded(42, 1);  // a status this player does not know
    settle();
    EXPECT_EQ(ends, (std::vector<std::pair<RendererEnd, int>>{{RendererEnd::Killed, 9},
                                                              {RendererEnd::Crashed, 11},
                                                              {RendererEnd::Normal, 0},
                                                              {RendererEnd::Abnormal, 1},
                                                              {RendererEnd::Abnormal, 1}}));

    host.reportRendererEnded(3, 9);
    host.release();
    settle();
    host.reportRendererEnded(3, 9);
    settle();
    EXPECT_EQ(ends.size(), 5u);
}

TEST_F(WebContentHostTest, APermissionIsAskedOnceAtATimeAndDeniedWhenNobodyAnswers) {
    test::FakeClock clock;
    test::FakeTimers timers(clock);
    host.setPromptMaker([&](const QString& kind, std::function<void(PermissionAnswer)> answer) {
        return std::make_unique<PermissionPrompt>(kind, false, &timers, std::move(answer));
    });
    const QUrl origin(QStringLiteral("https://weather.example/"));
    host.requestPermission(origin, 3);
    EXPECT_TRUE(host.promptOpen());
    EXPECT_EQ(host.promptTitle(), QStringLiteral("WebView permission requested"));
    EXPECT_EQ(host.promptText(), QStringLiteral("WebView has requested permission 'Geolocation'"));

    // A second request while the dialog is open is refused at once.
    host.requestPermission(origin, 6);
    settle();
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{6, false}}));

    timers.advance(std::chrono::seconds(29));
    settle();
    EXPECT_TRUE(host.promptOpen());
    timers.advance(std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(host.promptOpen());
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{6, false}, {3, false}}));

    // A person who allows grants it.
    host.requestPermission(origin, 6);
    host.answerPrompt(true);
    settle();
    EXPECT_FALSE(host.promptOpen());
    EXPECT_EQ(answers.back(), (std::pair<int, bool>{6, true}));
}

// Camera, microphone and screen capture are refused at once, also where the screen has a dialog
// for other permissions (widgets); the dialog never opens for them.
TEST_F(WebContentHostTest, CaptureIsRefusedWithoutAskingAnyone) {
    test::FakeClock clock;
    test::FakeTimers timers(clock);
    int prompts = 0;
    host.setPromptMaker([&](const QString& kind, std::function<void(PermissionAnswer)> answer) {
        ++prompts;
        return std::make_unique<PermissionPrompt>(kind, false, &timers, std::move(answer));
    });
    const QUrl origin(QStringLiteral("https://clock.example/"));
    for (const int feature : {0, 1, 2, 4, 5}) {
        EXPECT_TRUE(WebContentHost::isCaptureFeature(feature)) << feature;
        host.requestPermission(origin, feature);
        EXPECT_FALSE(host.promptOpen()) << feature;
    }
    settle();
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{
                           {0, false}, {1, false}, {2, false}, {4, false}, {5, false}}));
    EXPECT_EQ(prompts, 0);
    // Location still asks.
    host.requestPermission(origin, 3);
    EXPECT_TRUE(host.promptOpen());
    EXPECT_EQ(prompts, 1);
}

TEST_F(WebContentHostTest, WithoutADialogForTheScreenEveryPermissionIsDenied) {
    host.requestPermission(QUrl(QStringLiteral("https://page.example/")), 0);
    settle();
    EXPECT_FALSE(host.promptOpen());
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{0, false}}));
}

}  // namespace
}  // namespace talvo
