/*
 * Drives the template, web page and YouTube screens through a fake view, a fake getter and virtual
 * time. A test starts a screen, answers the steps it asks for in turn, and reads what was drawn,
 * what was requested and which completions were recorded. Answers must follow the screen's own
 * order, because a step that has not been asked for has no index yet. Two rules run through all
 * three groups: an item ends once after its display time even when a step fails or stays
 * unanswered, and a disposed screen reports nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/web/template_document.h"
#include "core/web/template_html_url_content_screen.h"
#include "core/web/windows_specific_url_screen.h"
#include "core/web/youtube_content_screen.h"
#include "support/fake_clock.h"
#include "web_fakes.h"

namespace talvo {
namespace {

using std::chrono::seconds;
using test::FakePageGetter;

// Virtual time, a fake view and the completions a screen reports.
class ScreenFixture : public ::testing::Test {
  protected:
    // Must stay above timers, which is built from it: members are constructed in the order they
    // are declared.
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    std::shared_ptr<test::FakeWebView> view = std::make_shared<test::FakeWebView>();
    std::shared_ptr<FakePageGetter> getter = std::make_shared<FakePageGetter>();
    std::vector<int> completions;  // display time given with each completion
    std::vector<std::int64_t> completedAtMs;

    // The callback keeps a pointer to the fixture, so a screen must not outlive it. Screens held
    // by a derived fixture or by a test body are destroyed before these members.
    std::function<void(seconds)> onCompleteWithTime() {
        return [this](seconds shown) {
            completions.push_back(static_cast<int>(shown.count()));
            completedAtMs.push_back(clock.monotonicMs());
        };
    }
    // For screens that report no display time. The 0 just marks that a completion came, so tests
    // using this check the count and completedAtMs, not the value.
    std::function<void()> onComplete() {
        return [this] {
            completions.push_back(0);
            completedAtMs.push_back(clock.monotonicMs());
        };
    }
};

// --- Template screen ---------------------------------------------------------------------

class TemplateScreen : public ScreenFixture {
  protected:
    // Kept as a member so that startScreen() can build further screens from the same row.
    ContentModel row;
    std::unique_ptr<TemplateHtmlUrlContentScreen> screen;

    void SetUp() override {
        row.htmlUrl = QStringLiteral("https://cms.example/t/page.html");
        row.scriptUrl = QStringLiteral("https://cms.example/t/script.js");
        row.templateContent = QStringLiteral(R"([{"title":"MARKER-42"}])");
        row.htmlStyle = QStringLiteral(R"({"color":"red"})");
        // 8 is above the lower bound of 6 for web content, so it is used as it stands.
        // Expectations of 7.9 s and 8 s below depend on it.
        row.duration = QStringLiteral("8");
        startScreen();
    }
    // A new screen with a new view and getter, started.
    void startScreen() {
        // With a fresh view and getter the request indexes begin at 0 again. The clock and timers
        // are shared and run on, so times in a test count from this start and not from zero.
        view = std::make_shared<test::FakeWebView>();
        getter = std::make_shared<FakePageGetter>();
        completions.clear();
        screen = std::make_unique<TemplateHtmlUrlContentScreen>(row, onCompleteWithTime(), view,
                                                                getter, &timers);
        screen->start();
    }
    // Initialises the view and takes the empty page.
    void readyView() {
        view->answerInit(true);
        // A failed ASSERT leaves just this helper; the test that called it carries on.
        ASSERT_EQ(view->loads.size(), 1U);
        EXPECT_EQ(view->loads[0].html, QString());
        view->answerLoad(0, true);
    }
};

// Follows one item through every step. The script address is requested once the page has arrived,
// and the document is loaded once both are there.
TEST_F(TemplateScreen, FetchesInOrderShowsTheDocumentAndCompletesOnceAfterItsTime) {
    readyView();
    EXPECT_EQ(view->popupRefusals, 1);
    ASSERT_EQ(getter->requests.size(), 1U);  // the script only after the page
    EXPECT_EQ(getter->requests[0].url, QUrl(row.htmlUrl));
    getter->answer(0, FakePageGetter::ok("<html><body><h1>T</h1>"));
    ASSERT_EQ(getter->requests.size(), 2U);
    EXPECT_EQ(getter->requests[1].url, QUrl(row.scriptUrl));
    getter->answer(1, FakePageGetter::ok("render(display_content, display_style);"));

    ASSERT_EQ(view->loads.size(), 2U);
    EXPECT_EQ(view->loads[1].html,
              TemplateDocument::compose(
                  QStringLiteral("<html><body><h1>T</h1>"),
                  QStringLiteral(R"(render({"contents": [{"title":"MARKER-42"}] }, )"
                                 R"({"style": {"color":"red"}});)")));
    // Handing the document to the view is not enough: the screen counts as loading until the view
    // reports that it took it.
    EXPECT_TRUE(screen->isLoading());
    view->answerLoad(1, true);
    EXPECT_EQ(view->drawn, QStringLiteral("page"));

    timers.advance(7.9);
    EXPECT_TRUE(completions.empty());
    // Goes far past the end, so a timer that fired again would add a second entry. The 8 is the
    // display time the screen passes on, not a measured time.
    timers.advance(100.0);
    EXPECT_EQ(completions, std::vector<int>{8});
}

struct TemplateFailure {
    const char* name;
    int failAtStep;  // 0 init, 1 empty page, 2 page GET, 3 script GET, 4 document load
    PageAnswer pageAnswer;
    PageAnswer scriptAnswer;
    const char* notice;
};

class TemplateScreenFailure : public TemplateScreen,
                              public ::testing::WithParamInterface<TemplateFailure> {};

// Each failed step shows its notice for 4 s and the error text; the item then ends after its
// display time instead of holding the partition for ever.
TEST_P(TemplateScreenFailure, ShowsTheNoticeAndEndsAfterTheDisplayTime) {
    const TemplateFailure& c = GetParam();
    // Each answer before the chosen step succeeds and the chosen one fails. For step 2, for
    // example, the view and the empty page are answered with true and then the page request gets
    // the failing answer.
    view->answerInit(c.failAtStep != 0);
    if (c.failAtStep >= 1) {
        view->answerLoad(0, c.failAtStep != 1);
    }
    if (c.failAtStep >= 2) {
        getter->answer(0, c.pageAnswer);
    }
    // The size check allows for a screen that asks for no script after a bad page; answering a
    // request that was not made would throw.
    if (c.failAtStep >= 3 && getter->requests.size() > 1) {
        getter->answer(1, c.scriptAnswer);
    }
    if (c.failAtStep == 4) {
        view->answerLoad(1, false);
    }
    EXPECT_EQ(view->notices, QStringList{QString::fromUtf8(c.notice)});
    EXPECT_EQ(view->drawn, QStringLiteral("error: Error loading content"));
    EXPECT_TRUE(screen->hasError());
    // The two advances of 4 s add up to the display time of 8 s: the notice goes at the first, the
    // item ends at the second. A display time counted from the end of the notice would fail here.
    timers.advance(4.0);
    EXPECT_EQ(view->notice, QString());  // the notice bar has gone
    EXPECT_TRUE(completions.empty());
    timers.advance(4.0);
    EXPECT_EQ(completions, std::vector<int>{8});
    timers.advance(600.0);
    EXPECT_EQ(completions.size(), 1U);
}

// Good answers used by the table and by later tests. The page leaves body and html open because
// compose() closes them.
const PageAnswer kPage = FakePageGetter::ok("<html><body>");
const PageAnswer kScript = FakePageGetter::ok("go(display_content);");

// A request without an answer has its own notice for the page and for the script. A page that is
// answered but unusable, such as a 404 or bytes that are not UTF-8, gives "Incomplete HTML or JS
// content" instead, as does an empty script. These two page cases use step 3 so that the script
// can be answered as well before the notice is checked.
INSTANTIATE_TEST_SUITE_P(
    Steps, TemplateScreenFailure,
    ::testing::Values(
        TemplateFailure{"InitFails", 0, {}, {}, "Failed to initialize WebView."},
        TemplateFailure{"EmptyPageFails", 1, {}, {}, "Failed to initialize WebView."},
        TemplateFailure{
            "PageRequestFails", 2, FakePageGetter::failure(), {}, "Error fetching HTML content."},
        TemplateFailure{"PageNotFound", 3, FakePageGetter::status(404), kScript,
                        "Incomplete HTML or JS content"},
        TemplateFailure{"PageNotUtf8", 3, FakePageGetter::ok("\xFF\xFE"), kScript,
                        "Incomplete HTML or JS content"},
        TemplateFailure{"ScriptRequestFails", 3, kPage, FakePageGetter::failure(),
                        "Error fetching JS content."},
        TemplateFailure{"ScriptEmpty", 3, kPage, FakePageGetter::ok(""),
                        "Incomplete HTML or JS content"},
        TemplateFailure{"DocumentLoadFails", 4, kPage, kScript,
                        "Error loading content in WebView."}),
    [](const ::testing::TestParamInfo<TemplateFailure>& param) { return param.param.name; });

// A template whose view, fetch or document never gets as far as showing ends after its display
// time from the start, whatever step it waits at.
TEST_F(TemplateScreen, EndsAfterItsDisplayTimeWhateverStepNeverAnswers) {
    // Expects the newest screen to have been started at the current virtual time, with completions
    // empty: nothing at 7.9 s, one entry at 8 s. No time may pass between startScreen() and this
    // call.
    const auto waitsOut = [this] {
        timers.advance(7.9);
        EXPECT_TRUE(completions.empty());
        timers.advance(0.1);
        EXPECT_EQ(completions, std::vector<int>{8});
    };
    // The view never reports itself ready (the screen made in SetUp).
    waitsOut();

    // The script request never answers.
    startScreen();
    readyView();
    getter->answer(0, FakePageGetter::ok("<html><body>"));
    ASSERT_EQ(getter->requests.size(), 2U);
    waitsOut();

    // The document is never taken.
    startScreen();
    readyView();
    getter->answer(0, FakePageGetter::ok("<html><body>"));
    getter->answer(1, FakePageGetter::ok("go();"));
    ASSERT_EQ(view->loads.size(), 2U);
    // The document has been handed over but not taken, so the loading picture is still there while
    // the limit from the start runs.
    EXPECT_EQ(view->drawn, QStringLiteral("loading"));
    waitsOut();
}

TEST_F(TemplateScreen, RepairsTheRupeeSignInPageAndScript) {
    readyView();
    // The UTF-8 bytes of the rupee sign in a script declared as Latin-1.
    getter->answer(0, FakePageGetter::ok("<p>\xE2\x82\xB9 5</p>"));
    // As Latin-1 the three bytes become three characters, which repairRupee() joins into one sign.
    // The page is declared as UTF-8 and its bytes decode to the sign directly, so both texts must
    // come out alike.
    getter->answer(1, FakePageGetter::ok("p('\xE2\x82\xB9');", QStringLiteral("iso-8859-1")));
    ASSERT_EQ(view->loads.size(), 2U);
    EXPECT_TRUE(view->loads[1].html.contains(QStringLiteral("<p>\u20B9 5</p>")));
    EXPECT_TRUE(view->loads[1].html.contains(QStringLiteral("p('\u20B9');")));
}

TEST_F(TemplateScreen, RemovedBeforeTheEndNeverCompletes) {
    readyView();
    getter->answer(0, kPage);
    getter->answer(1, kScript);
    view->answerLoad(1, true);
    // 5 s of the 8 s have passed, so the display timer is still pending when the screen is
    // disposed. The long advance afterwards would let it fire.
    timers.advance(5.0);
    screen->dispose();
    timers.advance(600.0);
    EXPECT_TRUE(completions.empty());
}

TEST_F(TemplateScreen, RemovedWhileFetchingLoadsNothing) {
    readyView();
    screen->dispose();
    // The page request was made before dispose() and is answered after it. The count stays at 1
    // because the script must no longer be requested, and the one load is the empty page from
    // readyView().
    getter->answer(0, kPage);
    EXPECT_EQ(getter->requests.size(), 1U);
    screen.reset();  // a late answer of a destroyed screen is dropped
    timers.advance(600.0);
    EXPECT_EQ(view->loads.size(), 1U);
    EXPECT_TRUE(completions.empty());
}

// --- Web page screen ---------------------------------------------------------------------

class WebPageScreen : public ScreenFixture {
  protected:
    // Uses the view the fixture holds at this moment, so a test that wants a fresh view must
    // replace it before calling. The caller owns the screen, and dropping the result would end it
    // at once.
    std::unique_ptr<WindowsSpecificUrlScreen> make(const QString& address,
                                                   const QString& duration) {
        ContentModel row;
        row.fileLocalPath = address;
        row.duration = duration;
        auto screen =
            std::make_unique<WindowsSpecificUrlScreen>(row, onCompleteWithTime(), view, &timers);
        screen->start();
        return screen;
    }
};

TEST_F(WebPageScreen, ShowsLoadingPageThenTheAddressForItsDisplayTime) {
    auto screen = make(QStringLiteral("https://example.com/board"), QStringLiteral("3"));
    EXPECT_EQ(view->drawn, QStringLiteral("loading"));
    view->answerInit(true);
    EXPECT_EQ(view->popupRefusals, 1);
    // Both loads are there without any answer to the first: the address does not wait for the
    // loading page. That is why the address has index 1 in these tests.
    ASSERT_EQ(view->loads.size(), 2U);
    EXPECT_EQ(view->loads[0].html, QStringLiteral("<html><body><h3>Loading...</h3></body></html>"));
    EXPECT_EQ(view->loads[1].url, QUrl(QStringLiteral("https://example.com/board")));
    // Stays below 60 s on purpose, since a page not taken by then would end the item. Taking the
    // page at 30 s starts a full display time, so the end comes at 90 s and not at 60.
    timers.advance(30.0);  // the address has not been taken yet: no display time runs
    EXPECT_TRUE(completions.empty());
    view->answerLoad(1, true);
    EXPECT_EQ(view->drawn, QStringLiteral("page"));
    timers.advance(59.0);
    EXPECT_TRUE(completions.empty());
    timers.advance(1.0);
    EXPECT_EQ(completions, std::vector<int>{60});  // 3 is below the lower bound
}

// A page whose address is never taken, or whose view never reports itself ready (its QML did not
// load), ends after its display time from the start instead of holding the partition.
TEST_F(WebPageScreen, AViewThatNeverTakesThePageEndsAfterTheDisplayTime) {
    auto neverTaken = make(QStringLiteral("https://example.com/slow"), QStringLiteral("8"));
    view->answerInit(true);
    ASSERT_EQ(view->loads.size(), 2U);
    timers.advance(7.9);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(view->drawn, QStringLiteral("loading"));
    timers.advance(0.1);
    EXPECT_EQ(completions, std::vector<int>{8});

    // The first screen still exists but has already completed, so what is recorded from here on
    // belongs to the second. It needs its own view, because the loads of the first would spoil the
    // last check.
    completions.clear();
    view = std::make_shared<test::FakeWebView>();
    auto neverReady = make(QStringLiteral("https://example.com/"), QStringLiteral("7"));
    timers.advance(6.9);
    EXPECT_TRUE(completions.empty());
    timers.advance(0.1);
    EXPECT_EQ(completions, std::vector<int>{7});
    EXPECT_TRUE(view->loads.empty());
}

TEST_F(WebPageScreen, AFailedLoadShowsTheNoticeAndEndsAfterTheDisplayTime) {
    auto screen = make(QStringLiteral("https://example.com/"), QStringLiteral("6"));
    view->answerInit(true);
    // No virtual time has passed since the start, so the 6 s below fit a display time counted from
    // the start as well as one counted from the failure.
    view->answerLoad(1, false);
    EXPECT_EQ(view->notices, QStringList{QStringLiteral("Error loading URL.")});
    EXPECT_EQ(view->drawn, QStringLiteral("error: Error loading content"));
    timers.advance(6.0);
    EXPECT_EQ(completions, std::vector<int>{6});
}

// The address is refused as soon as the view is ready: the notice is there without any load being
// answered, and the item still keeps its display time of 10 s.
TEST_F(WebPageScreen, AnAddressOutsideTheWebIsNotLoaded) {
    for (const char* address : {"file:///home/player/.config/talvo/settings.json",
                                "javascript:alert(1)", "not an address"}) {
        // A new view and an empty list for each address, so that one pass cannot satisfy the
        // checks of the next. The screen of a pass is destroyed at the end of its loop body.
        view = std::make_shared<test::FakeWebView>();
        completions.clear();
        auto screen = make(QString::fromUtf8(address), QStringLiteral("10"));
        view->answerInit(true);
        ASSERT_EQ(view->loads.size(), 1U) << address;  // only the loading page
        EXPECT_EQ(view->notices, QStringList{QStringLiteral("Error loading URL.")}) << address;
        timers.advance(10.0);
        EXPECT_EQ(completions, std::vector<int>{10}) << address;
    }
}

TEST_F(WebPageScreen, AFailedInitialisationEndsAfterTheDisplayTime) {
    // "x" is not a number, so the display time is the fallback of 60 s.
    auto screen = make(QStringLiteral("https://example.com/"), QStringLiteral("x"));
    view->answerInit(false);
    EXPECT_EQ(view->notices, QStringList{QStringLiteral("Failed to initialize WebView.")});
    EXPECT_TRUE(view->loads.empty());
    timers.advance(60.0);
    EXPECT_EQ(completions, std::vector<int>{60});
}

// --- YouTube screen ----------------------------------------------------------------------

class YoutubeScreen : public ScreenFixture {
  protected:
    std::unique_ptr<YoutubeContentScreen> screen;

    void make(const QString& duration) {
        ContentModel other;
        other.fileLocalPath = QStringLiteral("https://example.com/other");
        ContentModel row;
        row.fileLocalPath = QStringLiteral("https://www.youtube.com/embed/abc");
        row.duration = duration;
        // The row to play is second in the list and chosen by index 1. The address check in
        // showVideo() would fail if the screen took the first row instead.
        screen = std::make_unique<YoutubeContentScreen>(QList<ContentModel>{other, row}, 1,
                                                        onComplete(), view, &timers);
        screen->start();
    }
    void showVideo() {
        // Unlike the web page screen, this one loads no page of its own first, so the video
        // address has index 0.
        view->answerInit(true);
        ASSERT_EQ(view->loads.size(), 1U);
        EXPECT_EQ(view->loads[0].url, QUrl(QStringLiteral("https://www.youtube.com/embed/abc")));
        view->answerLoad(0, true);
    }
};

TEST_F(YoutubeScreen, RunsTheVideoScriptAndEndsOnceAtTheFirstOfVideoEndedAndTimer) {
    make(QStringLiteral("30"));
    timers.advance(2.0);  // loading
    showVideo();
    ASSERT_EQ(view->scripts.size(), 1U);
    const QString script = view->scripts[0];
    // No script runs in the fake view, so this checks by text that the main parts are present. It
    // does not show that they work in a page.
    for (const char* part : {"muted = true", ".play()", "'pause'", "requestFullscreen",
                             "fullscreenEnabled", "'ended'", "videoEnded"}) {
        EXPECT_TRUE(script.contains(QString::fromUtf8(part))) << part;
    }
    timers.advance(10.0);
    // A message other than "videoEnded" must not end the item.
    view->postMessage(QStringLiteral("somethingElse"));
    EXPECT_TRUE(completions.empty());
    // Comes 10 s into the 30 s display time, so the video ends the item and not the timer. The
    // second message and the long advance then show that neither source can end it again.
    view->postMessage(QStringLiteral("videoEnded"));
    EXPECT_EQ(completions.size(), 1U);
    view->postMessage(QStringLiteral("videoEnded"));
    timers.advance(600.0);
    EXPECT_EQ(completions.size(), 1U);
}

TEST_F(YoutubeScreen, EndsByTheDisplayTimeWithoutALowerBound) {
    // 3 stays 3 here, while the web page screen turns the same text into 60.
    make(QStringLiteral("3"));
    timers.advance(1.0);
    showVideo();
    timers.advance(2.9);
    EXPECT_TRUE(completions.empty());
    timers.advance(0.1);
    ASSERT_EQ(completions.size(), 1U);
    // 1 s of loading plus 3 s of display make 4000 ms. Had the time run from the start, the end
    // would have come at 3000 ms.
    EXPECT_EQ(completedAtMs[0], 4'000);  // 3 s from the page being taken
    view->postMessage(QStringLiteral("videoEnded"));
    EXPECT_EQ(completions.size(), 1U);
}

TEST_F(YoutubeScreen, AViewThatNeverInitialisesEndsAfterTheDisplayTime) {
    // "oops" is not a number and gives 60 s, counted from the start because the view does not
    // answer.
    make(QStringLiteral("oops"));
    timers.advance(59.0);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(view->drawn, QStringLiteral("loading"));
    timers.advance(1.0);
    EXPECT_EQ(completions.size(), 1U);
}

// The other two screens draw an error text when a load fails; this one keeps its loading picture.
// The video script is not run, so the timer alone ends the item.
TEST_F(YoutubeScreen, AFailedLoadStaysLoadingAndEndsAfterTheDisplayTime) {
    make(QStringLiteral("20"));
    view->answerInit(true);
    view->answerLoad(0, false);
    EXPECT_EQ(view->drawn, QStringLiteral("loading"));
    EXPECT_TRUE(view->scripts.empty());
    timers.advance(20.0);
    EXPECT_EQ(completions.size(), 1U);
}

TEST_F(YoutubeScreen, RemovedBeforeTheEndNeverCompletes) {
    make(QStringLiteral("20"));
    showVideo();
    // goingBack() clears the view's cache once; dispose() is still needed to stop the completions.
    screen->goingBack();
    EXPECT_EQ(view->cacheClears, 1);
    screen->dispose();
    // The fake view may still hold the message handler after dispose(), so both ways of ending,
    // the message and the timer, are tried on the disposed screen.
    view->postMessage(QStringLiteral("videoEnded"));
    timers.advance(600.0);
    EXPECT_TRUE(completions.empty());
}

}  // namespace
}  // namespace talvo
