// A web page's renderer process that ends (the out-of-memory killer, a crash) while its item shows:
// template, web page and YouTube items end at once with one line logged; weather, clock and RSS
// items, which never end, show their document again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/web/template_html_url_content_screen.h"
#include "core/web/widget_content_screen.h"
#include "core/web/windows_specific_url_screen.h"
#include "core/web/youtube_content_screen.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "web_fakes.h"

namespace talvo {
namespace {

using test::FakePageGetter;

const QString kRendererEnded = QStringLiteral("web page renderer ended");

enum class Kind { Template, WebPage, YouTube };

struct EndCase {
    const char* name;
    Kind kind;
    bool pageShown;  // the renderer ends after the page has shown (else while it loads)
};

class RendererEndTest : public ::testing::TestWithParam<EndCase> {
  protected:
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    std::shared_ptr<test::FakeWebView> view = std::make_shared<test::FakeWebView>();
    std::shared_ptr<FakePageGetter> getter = std::make_shared<FakePageGetter>();
    std::vector<std::int64_t> completedAtMs;
    std::unique_ptr<WebScreen> screen;

    // A started screen of `kind` for the item "item-7" with a display time of 30 seconds.
    void start(Kind kind) {
        ContentModel row;
        row.contentId = QStringLiteral("item-7");
        row.duration = QStringLiteral("30");
        const auto done = [this] { completedAtMs.push_back(clock.monotonicMs()); };
        const auto doneAfter = [this](std::chrono::seconds) {
            completedAtMs.push_back(clock.monotonicMs());
        };
        switch (kind) {
            case Kind::Template: {
                row.htmlUrl = QStringLiteral("https://cms.example/t/page.html");
                row.scriptUrl = QStringLiteral("https://cms.example/t/script.js");
                auto made = std::make_unique<TemplateHtmlUrlContentScreen>(row, doneAfter, view,
                                                                           getter, &timers);
                made->start();
                screen = std::move(made);
                break;
            }
            case Kind::WebPage: {
                row.fileLocalPath = QStringLiteral("https://example.com/board");
                auto made =
                    std::make_unique<WindowsSpecificUrlScreen>(row, doneAfter, view, &timers);
                made->start();
                screen = std::move(made);
                break;
            }
            case Kind::YouTube: {
                row.fileLocalPath = QStringLiteral("https://www.youtube.com/embed/abc");
                auto made = std::make_unique<YoutubeContentScreen>(QList<ContentModel>{row}, 0,
                                                                   done, view, &timers);
                made->start();
                screen = std::move(made);
                break;
            }
        }
    }

    // Answers the view (and the template's fetches) until the page shows.
    void showPage(Kind kind) {
        view->answerInit(true);
        switch (kind) {
            case Kind::Template:
                view->answerLoad(0, true);
                getter->answer(0, FakePageGetter::ok("<body>"));
                getter->answer(1, FakePageGetter::ok("var d = display_content;"));
                view->answerLoad(1, true);
                break;
            case Kind::WebPage:
                view->answerLoad(1, true);
                break;
            case Kind::YouTube:
                view->answerLoad(0, true);
                break;
        }
        ASSERT_EQ(view->drawn, QStringLiteral("page"));
    }
};

TEST_P(RendererEndTest, EndsTheItemAtOnceWithOneLineGivingTheReason) {
    const EndCase& c = GetParam();
    start(c.kind);
    timers.advance(5.0);
    if (c.pageShown) {
        showPage(c.kind);
        timers.advance(5.0);
    }
    const std::int64_t killedAtMs = clock.monotonicMs();
    test::LogCapture log;
    view->endRenderer(RendererEnd::Killed, 9);
    ASSERT_EQ(completedAtMs, std::vector<std::int64_t>{killedAtMs})
        << "the item must end when its renderer does, not after its display time";
    EXPECT_TRUE(screen->hasEnded());
    EXPECT_EQ(log.linesWith(kRendererEnded),
              QStringList{QStringLiteral(
                  "web page renderer ended (killed, exit code 9): item item-7 ended early")})
        << log.joined().toStdString();

    // Nothing ends it a second time: not another report, not its display time.
    view->endRenderer(RendererEnd::Crashed, 11);
    timers.advance(600.0);
    EXPECT_EQ(completedAtMs.size(), 1U);
    EXPECT_EQ(log.linesWith(kRendererEnded).size(), 1) << log.joined().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RendererEndTest,
                         ::testing::Values(EndCase{"TemplateLoading", Kind::Template, false},
                                           EndCase{"TemplateShown", Kind::Template, true},
                                           EndCase{"WebPageLoading", Kind::WebPage, false},
                                           EndCase{"WebPageShown", Kind::WebPage, true},
                                           EndCase{"YouTubeLoading", Kind::YouTube, false},
                                           EndCase{"YouTubeShown", Kind::YouTube, true}),
                         [](const ::testing::TestParamInfo<EndCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// Each way the engine reports a renderer's end is named in the line.
TEST_F(RendererEndTest, TheLineNamesHowTheRendererEnded) {
    struct Reason {
        RendererEnd how;
        int exitCode;
        const char* text;
    };
    for (const Reason& r : {Reason{RendererEnd::Killed, 9, "(killed, exit code 9)"},
                            Reason{RendererEnd::Crashed, 11, "(crashed, exit code 11)"},
                            Reason{RendererEnd::Abnormal, 1, "(abnormal, exit code 1)"},
                            Reason{RendererEnd::Normal, 0, "(normal, exit code 0)"}}) {
        view = std::make_shared<test::FakeWebView>();
        completedAtMs.clear();
        start(Kind::WebPage);
        showPage(Kind::WebPage);
        test::LogCapture log;
        view->endRenderer(r.how, r.exitCode);
        EXPECT_EQ(completedAtMs.size(), 1U) << r.text;
        const QStringList lines = log.linesWith(kRendererEnded);
        ASSERT_EQ(lines.size(), 1) << r.text << "\n" << log.joined().toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String(r.text))) << lines[0].toStdString();
    }
}

// A screen that has left the display, or whose item has ended already, hears nothing of it.
TEST_F(RendererEndTest, AfterItsItemIsOverNothingIsLoggedOrEnded) {
    start(Kind::YouTube);
    showPage(Kind::YouTube);
    screen->dispose();
    test::LogCapture log;
    view->endRenderer(RendererEnd::Killed, 9);
    EXPECT_TRUE(completedAtMs.empty());

    view = std::make_shared<test::FakeWebView>();
    start(Kind::WebPage);
    showPage(Kind::WebPage);
    timers.advance(30.0);
    ASSERT_EQ(completedAtMs.size(), 1U);
    view->endRenderer(RendererEnd::Killed, 9);
    EXPECT_EQ(completedAtMs.size(), 1U);
    EXPECT_TRUE(log.linesWith(kRendererEnded).isEmpty()) << log.joined().toStdString();
}

// Weather, clock and RSS items never end by themselves: their document is loaded again, a moment
// later, into the view.
TEST(WidgetRendererEnd, ShowsTheDocumentAgainAfterAMomentAndNeverEnds) {
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    auto view = std::make_shared<test::FakeWebView>();
    auto getter = std::make_shared<FakePageGetter>();
    auto store = std::make_shared<test::MemoryTextStore>();
    ContentModel row;
    row.contentId = QStringLiteral("clock-3");
    row.htmlUrl = QStringLiteral("https://cms.example/c/page.html");
    row.scriptUrl = QStringLiteral("https://cms.example/c/script.js");
    WidgetContentScreen screen(WidgetKind::Clock, row, view, getter, store, &timers);
    screen.start();

    // Before the document is given to the view there is nothing to show again.
    test::LogCapture log;
    view->endRenderer(RendererEnd::Crashed, 11);
    getter->answer(0, FakePageGetter::ok("<div id=c></div>"));
    getter->answer(1, FakePageGetter::ok("tick()"));
    view->answerInit(true);
    ASSERT_EQ(view->loads.size(), 1U);
    const QString document = view->loads[0].html;
    view->answerLoad(0, true);
    timers.advance(10.0);
    EXPECT_EQ(view->loads.size(), 1U);

    view->endRenderer(RendererEnd::Killed, 9);
    EXPECT_EQ(log.linesWith(kRendererEnded),
              (QStringList{QStringLiteral("web page renderer ended (crashed, exit code 11): item "
                                          "clock-3 shown again"),
                           QStringLiteral("web page renderer ended (killed, exit code 9): item "
                                          "clock-3 shown again")}))
        << log.joined().toStdString();
    timers.advance(0.9);
    EXPECT_EQ(view->loads.size(), 1U);
    timers.advance(0.1);
    ASSERT_EQ(view->loads.size(), 2U);
    EXPECT_EQ(view->loads[1].html, document);
    EXPECT_FALSE(screen.hasEnded());
    EXPECT_EQ(view->drawn, QStringLiteral("page"));

    // Gone from the display before the moment has passed: nothing is loaded.
    view->endRenderer(RendererEnd::Killed, 9);
    screen.dispose();
    timers.advance(5.0);
    EXPECT_EQ(view->loads.size(), 2U);
}

}  // namespace
}  // namespace talvo
