/*
 * Drives the widget screens, the permission prompt and the PDF viewer without network, browser or
 * waiting. Each fixture owns a clock that moves only through timers.advance, and fakes that record
 * what a screen asks for and reply when the test says so. A test therefore starts a screen,
 * answers the recorded requests by index, moves time and checks what the fake view, store or
 * document has recorded. The order of answers and clock steps is the behaviour under test, so
 * moving a line usually changes the case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/web/pdf_viewer_screen.h"
#include "core/web/permission_prompt.h"
#include "core/web/widget_content_screen.h"
#include "support/fake_clock.h"
#include "web_fakes.h"

namespace talvo {
namespace {

using std::chrono::seconds;
using test::FakePageGetter;

// --- Weather, clock and RSS screens ------------------------------------------------------

class WidgetScreen : public ::testing::Test {
  protected:
    // Declared before the timers, which are built from it: members are initialised in declaration
    // order.
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    std::shared_ptr<test::FakeWebView> view = std::make_shared<test::FakeWebView>();
    std::shared_ptr<FakePageGetter> getter = std::make_shared<FakePageGetter>();
    std::shared_ptr<test::MemoryTextStore> store = std::make_shared<test::MemoryTextStore>();
    ContentModel row;

    // These values replace the placeholder names in a widget's script, so latitude becomes 12.9.
    void SetUp() override {
        row.htmlUrl = QStringLiteral("https://cms.example/w/page.html");
        row.scriptUrl = QStringLiteral("https://cms.example/w/script.js");
        row.latitude = QStringLiteral("12.9");
        row.longitude = QStringLiteral("77.6");
        row.temperature = QStringLiteral("C");
        row.backgroundColor = QStringLiteral("#111");
        row.textColor = QStringLiteral("#eee");
    }
    // Each call swaps in a new view and getter, so request and load indexes start again at 0 for
    // every screen. The store, row and clock are kept, which lets a second screen find the copies
    // that the first one saved.
    std::unique_ptr<WidgetContentScreen> make(WidgetKind kind) {
        view = std::make_shared<test::FakeWebView>();
        getter = std::make_shared<FakePageGetter>();
        auto screen =
            std::make_unique<WidgetContentScreen>(kind, row, view, getter, store, &timers);
        screen->start();
        return screen;
    }
    // Answers the page and then the script request.
    void answer(const PageAnswer& page, const PageAnswer& script) {
        // The script is requested only once the page has been answered, so index 1 does not exist
        // before this line. A failed ASSERT here leaves only this helper; the calling test carries
        // on.
        getter->answer(0, page);
        ASSERT_EQ(getter->requests.size(), 2U);
        getter->answer(1, script);
    }
};

TEST_F(WidgetScreen, KeepsGoodCopiesAndFallsBackToThemWhenTheNetworkFails) {
    auto first = make(WidgetKind::Weather);
    EXPECT_EQ(view->drawn, QStringLiteral("loading"));
    answer(FakePageGetter::ok("<div id=w></div>"), FakePageGetter::ok("show(latitude, latitude)"));
    // The store receives the script as fetched, with its placeholders, so that later coordinates
    // can still be filled in.
    EXPECT_EQ(store->texts.value(QStringLiteral("htmlWeather")),
              QStringLiteral("<div id=w></div>"));
    EXPECT_EQ(store->texts.value(QStringLiteral("jsWeather")),
              QStringLiteral("show(latitude, latitude)"));
    // Nothing is loaded until the view reports that its initialisation succeeded.
    view->answerInit(true);
    EXPECT_EQ(view->popupRefusals, 1);
    ASSERT_EQ(view->loads.size(), 1U);
    const QString fresh = view->loads[0].html;
    // Every occurrence of a placeholder is replaced, not just the first: show(latitude, latitude)
    // becomes show(12.9, 12.9).
    EXPECT_EQ(fresh, WidgetPage::compose(QStringLiteral("<div id=w></div>"),
                                         QStringLiteral("show(12.9, 12.9)")));
    view->answerLoad(0, true);
    EXPECT_EQ(view->drawn, QStringLiteral("page"));
    EXPECT_TRUE(view->notices.isEmpty());

    // Offline, a refused answer, and a page that is not UTF-8: the stored copies serve.
    const std::vector<std::pair<PageAnswer, PageAnswer>> bad = {
        {FakePageGetter::failure(), FakePageGetter::failure()},
        {FakePageGetter::status(500), FakePageGetter::status(404)},
        {FakePageGetter::ok("\xC3\x28"), FakePageGetter::ok("")}};
    // In the third pair 0xC3 announces a two-byte character, but 0x28 is not a valid second byte,
    // so a successful answer still has to be rejected. Each round makes a new screen over the same
    // store and must load exactly the HTML of the first, online round.
    for (const auto& [page, script] : bad) {
        auto again = make(WidgetKind::Weather);
        answer(page, script);
        view->answerInit(true);
        ASSERT_EQ(view->loads.size(), 1U);
        EXPECT_EQ(view->loads[0].html, fresh);
        EXPECT_TRUE(view->notices.isEmpty());
    }
    // The rejected answers must not have overwritten the good copies, or the next offline start
    // would have nothing to show.
    EXPECT_EQ(store->texts.value(QStringLiteral("htmlWeather")),
              QStringLiteral("<div id=w></div>"));
    EXPECT_EQ(store->texts.value(QStringLiteral("jsWeather")),
              QStringLiteral("show(latitude, latitude)"));
}

// One combination of stored copies, with the notice expected when both requests fail.
struct MissingCase {
    const char* name;
    bool pageCached;
    bool scriptCached;
    const char* notice;
};

class WidgetScreenMissing : public WidgetScreen,
                            public ::testing::WithParamInterface<MissingCase> {};

TEST_P(WidgetScreenMissing, ShowsTheNoticeForFourSecondsAndAnEmptyView) {
    const MissingCase& c = GetParam();
    if (c.pageCached) {
        // Seeding before make() works because make() keeps the store and replaces only the view
        // and getter.
        store->texts[QStringLiteral("htmlRss")] = QStringLiteral("<ul></ul>");
    }
    if (c.scriptCached) {
        store->texts[QStringLiteral("jsRss")] = QStringLiteral("feed(rss_feed_url)");
    }
    auto screen = make(WidgetKind::Rss);
    // Both requests fail in every case, so the seeded copies alone decide which notice appears.
    answer(FakePageGetter::failure(), FakePageGetter::status(503));
    // notices collects every notice shown, while notice, checked below, is the one on screen now.
    EXPECT_EQ(view->notices, QStringList{QString::fromUtf8(c.notice)});
    EXPECT_EQ(view->drawn, QStringLiteral("page"));
    EXPECT_TRUE(view->inits.empty());
    EXPECT_TRUE(view->loads.empty());
    // The two steps add up to 4.0 seconds: the notice must still be there at 3.9 and gone at 4.0.
    timers.advance(3.9);
    EXPECT_EQ(view->notice, QString::fromUtf8(c.notice));
    timers.advance(0.1);
    EXPECT_EQ(view->notice, QString());
}

// The lambda uses the name field as the test's suffix, so names must be unique and made of
// letters, digits or underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidgetScreenMissing,
    ::testing::Values(MissingCase{"FirstStart", false, false, "Error getting HTML & JS"},
                      MissingCase{"NoPage", false, true, "Error getting HTML"},
                      MissingCase{"NoScript", true, false, "Error getting JS"}),
    [](const ::testing::TestParamInfo<MissingCase>& param) { return param.param.name; });

TEST_F(WidgetScreen, ADisposedClockStopsBeforeItsNextRequestAndLoadsNothing) {
    auto clockScreen = make(WidgetKind::Clock);
    clockScreen->dispose();
    // Answered directly rather than through answer(), which insists on a second request that must
    // not come here.
    getter->answer(0, FakePageGetter::ok("<p>clock</p>"));
    EXPECT_EQ(getter->requests.size(), 1U);  // no script request
    EXPECT_TRUE(store->texts.isEmpty());
    EXPECT_TRUE(view->inits.empty());
    EXPECT_TRUE(view->loads.empty());

    // Between the requests.
    auto second = make(WidgetKind::Clock);
    // make() has installed a new getter, so index 0 is the second screen's page request.
    getter->answer(0, FakePageGetter::ok("<p>clock</p>"));
    second->dispose();
    getter->answer(1, FakePageGetter::ok("tick()"));
    EXPECT_FALSE(store->texts.contains(QStringLiteral("jsClock")));
    EXPECT_TRUE(view->inits.empty());
}

// Unlike the clock, a disposed weather screen goes on to request the script and stores both texts;
// only the view is left alone.
TEST_F(WidgetScreen, ADisposedWeatherScreenKeepsItsCopiesButLoadsNothing) {
    auto screen = make(WidgetKind::Weather);
    screen->dispose();
    answer(FakePageGetter::ok("<p>w</p>"), FakePageGetter::ok("w()"));
    EXPECT_EQ(store->texts.value(QStringLiteral("htmlWeather")), QStringLiteral("<p>w</p>"));
    EXPECT_EQ(store->texts.value(QStringLiteral("jsWeather")), QStringLiteral("w()"));
    EXPECT_TRUE(view->inits.empty());
    EXPECT_TRUE(view->notices.isEmpty());
}

// --- Permission dialog -------------------------------------------------------------------

class Permission : public ::testing::Test {
  protected:
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    std::vector<PermissionAnswer> answers;
    // The callback captures the fixture, and all prompts of a test append to the same answers in
    // the order they close.
    std::unique_ptr<PermissionPrompt> make(bool clockWording) {
        return std::make_unique<PermissionPrompt>(
            QStringLiteral("geolocation"), clockWording, &timers,
            [this](PermissionAnswer answer) { answers.push_back(answer); });
    }
};

TEST_F(Permission, TextsAndButtonAnswers) {
    auto weather = make(false);
    EXPECT_EQ(weather->title(), QStringLiteral("WebView permission requested"));
    EXPECT_EQ(weather->text(), QStringLiteral("WebView has requested permission 'geolocation'"));
    // This prompt is a temporary, destroyed while still open. The final list shows that it
    // contributes no answer, not even after its time would have run out.
    EXPECT_EQ(make(true)->text(),
              QStringLiteral("WebView has requested permission for 'geolocation'"));
    EXPECT_STREQ(PermissionPrompt::kDenyButton, "Deny");
    EXPECT_STREQ(PermissionPrompt::kAllowButton, "Allow");

    weather->allow();
    weather->deny();  // already closed
    make(false)->deny();
    auto dismissed = make(false);
    dismissed->dismiss();
    EXPECT_FALSE(dismissed->isOpen());
    // Goes well past the thirty-second limit, to show that closed prompts add no late Deny to the
    // three answers.
    timers.advance(60.0);
    EXPECT_EQ(answers,
              (std::vector<PermissionAnswer>{PermissionAnswer::Allow, PermissionAnswer::Deny,
                                             PermissionAnswer::None}));
}

TEST_F(Permission, UnansweredForThirtySecondsClosesAndDenies) {
    auto prompt = make(false);
    // Just short of the limit: 29.9 and the later 0.1 make exactly 30.0 seconds.
    timers.advance(29.9);
    EXPECT_TRUE(prompt->isOpen());
    EXPECT_TRUE(answers.empty());
    timers.advance(0.1);
    EXPECT_FALSE(prompt->isOpen());
    EXPECT_EQ(answers, std::vector<PermissionAnswer>{PermissionAnswer::Deny});
    prompt->allow();  // too late
    EXPECT_EQ(answers.size(), 1U);
}

TEST_F(WidgetScreen, PermissionPromptsUseTheKindsWording) {
    auto clockScreen = make(WidgetKind::Clock);
    std::vector<PermissionAnswer> answers;
    // The screen supplies its own timers to the prompt, so advancing the fixture's clock also runs
    // this prompt's time limit.
    auto prompt = clockScreen->permissionPrompt(
        QStringLiteral("camera"), [&answers](PermissionAnswer a) { answers.push_back(a); });
    EXPECT_EQ(prompt->text(), QStringLiteral("WebView has requested permission for 'camera'"));
    timers.advance(30.0);
    EXPECT_EQ(answers, std::vector<PermissionAnswer>{PermissionAnswer::Deny});
}

// --- PDF page loop -----------------------------------------------------------------------

class PdfScreen : public ::testing::Test {
  protected:
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    std::shared_ptr<test::FakePdfDocument> document = std::make_shared<test::FakePdfDocument>();
    // The clock's reading at each completion, so one comparison checks both how often and when the
    // screen finished.
    std::vector<std::int64_t> completedAtMs;
    std::unique_ptr<PdfViewerScreen> screen;

    // Uses whatever document the fixture holds at the time, so a test can put in a new one and
    // start again.
    void start(int pageSeconds = 5) {
        screen = std::make_unique<PdfViewerScreen>(
            QStringLiteral("/data/DigitalSignage/menu.pdf"), seconds(pageSeconds),
            [this] { completedAtMs.push_back(clock.monotonicMs()); }, document, &timers);
        screen->start();
        EXPECT_EQ(document->openedPath, QStringLiteral("/data/DigitalSignage/menu.pdf"));
    }
    // Renders every requested page not yet answered.
    void renderPending(std::size_t& answered, const QString& error = {}) {
        // The caller keeps the cursor between calls. The size is read again on each pass, so a
        // rendering requested from within done() is answered too.
        while (answered < document->renders.size()) {
            document->renders[answered++].done(error);
        }
    }
};

TEST_F(PdfScreen, ShowsEachPageForItsDurationAndCompletesAfterTheLast) {
    start();
    document->openDone(3, {});
    std::size_t answered = 0;
    renderPending(answered);
    EXPECT_EQ(document->shown, std::vector<int>{0});
    timers.advance(5.0);
    renderPending(answered);
    EXPECT_EQ(screen->currentPage(), 1);
    timers.advance(5.0);
    renderPending(answered);
    EXPECT_EQ(document->shown, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(completedAtMs.empty());
    timers.advance(5.0);
    // Three pages of 5 seconds each end at 15'000 ms on a clock that began at 0.
    EXPECT_EQ(completedAtMs, std::vector<std::int64_t>{15'000});
    timers.advance(600.0);
    EXPECT_EQ(completedAtMs.size(), 1U);
    EXPECT_EQ(document->renders.size(), 3U);
}

TEST_F(PdfScreen, OnePageAndUnopenableDocumentsEndAfterOneDuration) {
    start(7);
    document->openDone(1, {});
    // The page's rendering is never answered here, yet the screen completes at 7 seconds: the page
    // time does not wait for the rendering.
    timers.advance(600.0);
    EXPECT_EQ(completedAtMs, std::vector<std::int64_t>{7'000});

    document = std::make_shared<test::FakePdfDocument>();
    completedAtMs.clear();
    // The clock is not reset and already stands at 600'000 ms, so completion is expected at
    // 607'000.
    const std::int64_t begin = clock.monotonicMs();
    start(7);
    // With no page to render, the screen still holds its place for one full duration before
    // completing, instead of finishing at once.
    document->openDone(0, QStringLiteral("file is damaged"));
    EXPECT_TRUE(document->renders.empty());
    timers.advance(6.9);
    EXPECT_TRUE(completedAtMs.empty());
    timers.advance(0.1);
    EXPECT_EQ(completedAtMs, std::vector<std::int64_t>{begin + 7'000});
}

TEST_F(PdfScreen, AFailingPageKeepsThePreviousAndALateRenderingIsNotShown) {
    start();
    document->openDone(3, {});
    document->renders[0].done({});
    timers.advance(5.0);
    document->renders[1].done(QStringLiteral("bad page"));
    // Page indexes count from 0, so the screen has moved on to index 1 while index 0 remains
    // visible.
    EXPECT_EQ(screen->shownPage(), 0);  // page 1 stays on screen
    timers.advance(5.0);
    ASSERT_EQ(document->renders.size(), 3U);
    document->renders[2].done({});
    // Index 1 failed and is missing from the list, but it used up its 5 seconds like the others.
    EXPECT_EQ(document->shown, (std::vector<int>{0, 2}));
    timers.advance(5.0);
    EXPECT_EQ(completedAtMs.size(), 1U);
}

TEST_F(PdfScreen, RemovedMidwayStopsWithoutRenderingOrCompleting) {
    start();
    document->openDone(5, {});
    timers.advance(5.0);  // on page 2
    screen->dispose();
    EXPECT_EQ(document->closes, 1);
    // Two renderings were requested before disposal and neither was answered, which is why shown
    // must stay empty even after this one arrives.
    document->renders[1].done({});  // its rendering arrives late
    timers.advance(600.0);
    EXPECT_EQ(document->renders.size(), 2U);
    EXPECT_TRUE(document->shown.empty());
    EXPECT_TRUE(completedAtMs.empty());
}

}  // namespace
}  // namespace talvo
