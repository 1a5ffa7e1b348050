// The real player on the X display with web, template and PDF items: template pages and scripts
// and the clock, weather and RSS pages come from the development backend, web pages and a
// YouTube-kind page from a plain HTTP server on loopback; what shows is read from the screen.
#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <algorithm>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "screen_fixture.h"
#include "support/qt_test_app.h"
#include "support/web_content_fixtures.h"

namespace talvo {
namespace {

using namespace screens;

const QColor kNoticeBar(0x32, 0x32, 0x32);

void writeText(const QString& path, const std::string& text) {
    ASSERT_TRUE(test::writeTextFile(path, text)) << path.toStdString();
}

// A page that fills the view with one element whose colour the script sets.
const std::string kWidgetPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0;background:#000\">"
    "<div id=\"fill\" style=\"position:fixed;left:0;top:0;right:0;bottom:0\"></div>";

class WebContentScreenTest : public ScreenTest {
  protected:
    Json fullScreen(const Json& items) const {
        return Json::array({schedule(Json::array({gridEntry("all", 1, 13, 1, 13)}),
                                     Json::array({Json{{"id", "all"}, {"items", items}}}))});
    }

    // The colour names seen at points (fractions of the screen) over `ms`, each run once.
    std::vector<std::string> watch(
        double fx, double fy, int ms,
        const std::function<bool(const std::vector<std::string>&)>& enough = nullptr) {
        std::vector<std::string> runs;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && !(enough && enough(runs))) {
            const std::string name = colourName(at(test::grabScreen(), fx, fy));
            if (runs.empty() || runs.back() != name) {
                runs.push_back(name);
            }
            test::waitFor([] { return false; }, 50);
        }
        return runs;
    }

    static std::string joined(const std::vector<std::string>& runs) {
        std::string out;
        for (const std::string& r : runs) {
            out += (out.empty() ? "" : " ") + r;
        }
        return out;
    }

    // Whether `wanted` occurs in `runs` in this order (other colours may lie between).
    static bool inOrder(const std::vector<std::string>& runs,
                        const std::vector<std::string>& wanted) {
        size_t next = 0;
        for (const std::string& r : runs) {
            if (next < wanted.size() && r == wanted[next]) {
                ++next;
            }
        }
        return next == wanted.size();
    }
};

TEST_F(WebContentScreenTest, ATemplateIsComposedWithItsDataAndStyleAndTheRupeeRepaired) {
    // The page ends without its closing tags; its price holds the rupee sign read byte by byte.
    writeText(file("template.html"),
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
              "<body style=\"margin:0;background:#000\"><div id=\"price\">\xC3\xA2\xC2\x82\xC2\xB9"
              " 10</div>");
    // Magenta (the style's colour) only when the data, the style and the repaired sign all
    // arrived; yellow when something is wrong; black when the script did not run.
    writeText(file("template.js"),
              "var data = display_content;\n"
              "var style = display_style;\n"
              "var ok = data.contents.length === 1 &&\n"
              "  data.contents[0].name === 'MARK-4711 <\\/script><b>' &&\n"
              "  document.getElementById('price').textContent === '\\u20b9 10';\n"
              "document.body.style.background = ok ? style.style.background_color : '#ffff00';\n");
    const Json item{
        {"url", "template"},
        {"type", "template_html_url"},
        {"duration", 600},
        {"html_url", "${BASE}/files/template.html"},
        {"script_url", "${BASE}/files/template.js"},
        {"template_content",
         Json::array({Json{{"_id", "p1"}, {"name", "MARK-4711 </script><b>"}, {"price", 10}}})},
        {"html_style", Json{{"background_color", "#ff00ff"}}}};
    startPlayer(fullScreen(Json::array({item})));
    expectScreen({{"page, left", 300, 540, kMagenta}, {"page, right", 1600, 800, kMagenta}});
}

TEST_F(WebContentScreenTest, WidgetPagesComeFromTheNetworkAndThenFromTheirCacheOffline) {
    for (const char* name : {"weather", "clock", "rss"}) {
        writeText(file((std::string(name) + ".html").c_str()), kWidgetPage);
    }
    writeText(file("weather.js"),
              "document.getElementById('fill').style.background = 'background_color';");
    writeText(file("clock.js"),
              "document.getElementById('fill').style.background = 'background_color';");
    writeText(file("rss.js"),
              "document.getElementById('fill').style.background = 'rss_display_type';");
    const auto widget = [](const std::string& name, const Json& values) {
        Json item{{"url", name},
                  {"type", "widget"},
                  {"duration", 600},
                  {"html_url", "${BASE}/files/" + name + ".html"},
                  {"script_url", "${BASE}/files/" + name + ".js"}};
        item.update(values);
        return item;
    };
    const Json grid =
        Json::array({gridEntry("weather", 1, 5, 1, 13), gridEntry("clock", 5, 9, 1, 13),
                     gridEntry("rss", 9, 13, 1, 13)});
    const Json partitions = Json::array(
        {Json{{"id", "weather"},
              {"items", Json::array({widget("weather", {{"background_color", "#ff0000"},
                                                        {"latitude", 12.5},
                                                        {"longitude", 77.25}})})}},
         Json{{"id", "clock"},
              {"items", Json::array({widget("clock", {{"background_color", "#00ff00"}})})}},
         Json{{"id", "rss"},
              {"items",
               Json::array({widget("rss", {{"rss_display_type", "#0000ff"},
                                           {"rss_feed_url", "https://feed.invalid/"}})})}}});
    startPlayer(Json::array({schedule(grid, partitions)}));
    const std::vector<Probe> thirds{
        {"weather", 320, 600, kRed}, {"clock", 960, 600, kGreen}, {"rss", 1600, 600, kBlue}};
    expectScreen(thirds);

    // Without the backend the pages and scripts come from the settings store.
    restartPlayer(true);
    expectScreen(thirds);
    EXPECT_FALSE(m_player.output().contains(QStringLiteral("Error getting")))
        << m_player.output().toStdString();
}

TEST_F(WebContentScreenTest, AWidgetWithoutPageOrCopyShowsTheNoticeForAWhile) {
    const Json item{{"url", "weather"},
                    {"type", "widget"},
                    {"duration", 600},
                    {"html_url", "${BASE}/files/missing-weather.html"},
                    {"script_url", "${BASE}/files/missing-weather.js"}};
    startPlayer(fullScreen(Json::array({item})));
    // The notice bar along the bottom of the partition, gone again after its four seconds.
    expectScreen({{"notice bar", 1800, 1060, kNoticeBar}});
    EXPECT_TRUE(m_player.output().contains(QStringLiteral("notice: Error getting HTML & JS")))
        << m_player.output().toStdString();
    const QImage later = test::waitForScreen(
        [](const QImage& screen) { return !test::near(screen.pixelColor(1800, 1060), kNoticeBar); },
        20000);
    EXPECT_FALSE(test::near(later.pixelColor(1800, 1060), kNoticeBar));
}

TEST_F(WebContentScreenTest, AWebPageShowsForItsDisplayTimeAndThenTheNextItem) {
    writeText(file("orange.html"),
              "<!DOCTYPE html><html><body style=\"margin:0;background:#ff8000\"></body></html>");
    test::PageServer pages(m_files);
    const Json web{{"id", "w-orange"}, {"url", pages.url("orange.html")}, {"duration", 6}};
    startPlayer(fullScreen(Json::array({web, imageItem("i-red", "red.png", 30)})));
    expectScreen({{"web page", 960, 540, kOrange}});
    QElapsedTimer shown;
    shown.start();
    expectScreen({{"next item", 960, 540, kRed}});
    // The page stays for its six seconds (with slack for the screen grabs), not for ever.
    EXPECT_GE(shown.elapsed(), 4000);
    EXPECT_LE(shown.elapsed(), 20000);
}

// A page shows as soon as its document does, and its display time runs from then: one resource
// that never arrives keeps neither the page hidden nor the partition on it.
TEST_F(WebContentScreenTest, PagesWithAResourceThatNeverArrivesShowAndEndAfterTheirDisplayTime) {
    test::PageServer pages(m_files);
    writeText(file("stalled.html"),
              "<!DOCTYPE html><html><body style=\"margin:0;background:#ff8000\">"
              "<img src=\"/stall/never.png\"></body></html>");
    writeText(file("stalled-template.html"),
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
              "<body style=\"margin:0;background:#000\"><img src=\"" +
                  pages.url("stall/never-either.png") + "\">");
    writeText(file("stalled-template.js"), "document.body.style.background = '#ff00ff';\n");
    const Json grid =
        Json::array({gridEntry("left", 1, 7, 1, 13), gridEntry("right", 7, 13, 1, 13)});
    const Json partitions = Json::array(
        {Json{{"id", "left"},
              {"items",
               Json::array(
                   {Json{{"id", "w-stalled"}, {"url", pages.url("stalled.html")}, {"duration", 6}},
                    imageItem("i-red", "red.png", 600)})}},
         Json{{"id", "right"},
              {"items", Json::array({Json{{"id", "t-stalled"},
                                          {"url", "template"},
                                          {"type", "template_html_url"},
                                          {"duration", 6},
                                          {"html_url", "${BASE}/files/stalled-template.html"},
                                          {"script_url", "${BASE}/files/stalled-template.js"}},
                                     imageItem("i-blue", "blue.png", 600)})}}});
    startPlayer(Json::array({schedule(grid, partitions)}));
    expectScreen({{"web page", 480, 540, kOrange}, {"template", 1440, 540, kMagenta}}, 40000);
    expectScreen({{"after the web page", 480, 540, kRed}, {"after the template", 1440, 540, kBlue}},
                 40000);
    // Their resources were asked for, and never came.
    EXPECT_GE(pages.requestsFor("/stall/"), 2);
    ASSERT_TRUE(test::waitFor(
        [&] {
            return documents("Play Finished", "w-stalled") >= 1 &&
                   documents("Play Finished", "t-stalled") >= 1;
        },
        20000))
        << m_player.output().toStdString();
}

// Nobody is at the screen: JavaScript dialogs and log-ins are answered as cancelled at once, each
// kind logged once, and the page goes on.
TEST_F(WebContentScreenTest, APageThatAsksForAPersonIsAnsweredAsCancelled) {
    test::PageServer pages(m_files);
    writeText(file("asking.html"),
              "<!DOCTYPE html><html><body style=\"margin:0;background:#000\">"
              "<iframe src=\"/auth/secret.html\" style=\"display:none\"></iframe><script>"
              "alert('one'); alert('two');"
              "var c = confirm('sure?'); var p = prompt('name?', 'x');"
              "document.body.style.background = (c === false && p === null) ? '#ff8000' : "
              "'#ff0000';"
              "</script></body></html>");
    startPlayer(fullScreen(Json::array(
        {Json{{"id", "w-asking"}, {"url", pages.url("asking.html")}, {"duration", 600}}})));
    expectScreen({{"page after its dialogs", 960, 540, kOrange}}, 40000);
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("web page asked for a log-in"), 20000))
        << m_player.output().toStdString();
    const QString output = m_player.output();
    EXPECT_EQ(output.count(QStringLiteral("web page asked for a JavaScript alert")), 1)
        << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("web page asked for a JavaScript confirm")), 1);
    EXPECT_EQ(output.count(QStringLiteral("web page asked for a JavaScript prompt")), 1);
    EXPECT_GE(pages.requestsFor("/auth/"), 1);
}

TEST_F(WebContentScreenTest, AYouTubeItemEndsOnceWhenItsVideoEnds) {
    ASSERT_EQ(test::runCommand(
                  QStringLiteral("ffmpeg"),
                  {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                   QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                   QStringLiteral("color=c=0xff8000:s=320x180:r=25:d=3"), QStringLiteral("-c:v"),
                   QStringLiteral("libvpx-vp9"), file("clip.webm")}),
              0);
    writeText(file("video.html"),
              "<!DOCTYPE html><html><body style=\"margin:0;background:#ff8000\">"
              "<video src=\"clip.webm\" style=\"width:100%;height:100%\"></video></body></html>");
    test::PageServer pages(m_files);
    // Its display time is a minute; the three-second video ends it first.
    const Json youtube{
        {"id", "y-clip"}, {"url", pages.url("video.html")}, {"type", "youtube"}, {"duration", 60}};
    startPlayer(fullScreen(Json::array({youtube, imageItem("i-red", "red.png", 600)})));
    expectScreen({{"video page", 960, 540, kOrange}});
    // Well before the minute is up: the video's end ended the item.
    expectScreen({{"next item", 960, 540, kRed}}, 40000);
    ASSERT_TRUE(test::waitFor([&] { return documents("Play Finished", "y-clip") >= 1; }, 30000))
        << m_player.output().toStdString();
    test::waitFor([] { return false; }, 3000);
    EXPECT_EQ(documents("Play Finished", "y-clip"), 1);
    EXPECT_EQ(documents("Play Started", "y-clip"), 1);
}

TEST_F(WebContentScreenTest, PdfPagesShowInTurnAndAnUnreadableDocumentEndsAfterOnePage) {
    writeText(file("doc.pdf"), test::pdfOfColours({"1 0 0", "0 1 0", "0 0 1"}));
    writeText(file("bad.pdf"), "this is not a PDF document");
    const Json grid =
        Json::array({gridEntry("left", 1, 7, 1, 13), gridEntry("right", 7, 13, 1, 13)});
    const Json partitions = Json::array(
        {Json{{"id", "left"},
              {"items", Json::array({Json{{"id", "d-doc"}, {"file", "doc.pdf"}, {"duration", 4}},
                                     imageItem("i-yellow", "yellow.png", 600)})}},
         Json{{"id", "right"},
              {"items", Json::array({Json{{"id", "d-bad"}, {"file", "bad.pdf"}, {"duration", 4}},
                                     imageItem("i-green", "green.png", 600)})}}});
    startPlayer(Json::array({schedule(grid, partitions)}));
    // The pages in the middle of the left half, each for its four seconds, then the next item.
    const auto runs = watch(0.25, 0.5, 40000, [](const std::vector<std::string>& seen) {
        return !seen.empty() && seen.back() == "yellow";
    });
    EXPECT_TRUE(inOrder(runs, {"red", "green", "blue", "yellow"})) << joined(runs);
    // The unreadable document has ended by now and the right half shows its next item.
    expectScreen({{"after the unreadable document", 1440, 540, kGreen}}, 10000);
    EXPECT_TRUE(m_player.output().contains(QStringLiteral("Error opening PDF: ")))
        << m_player.output().toStdString();
}

// A page time that is not usable (zero here) gives five seconds a page, as for any unusable
// time; the document shows, and nothing is reported as a crash.
TEST_F(WebContentScreenTest, APdfWithoutAUsablePageTimeShowsFiveSecondsAPage) {
    writeText(file("two.pdf"), test::pdfOfColours({"1 0 0", "0 1 0"}));
    startPlayer(
        fullScreen(Json::array({Json{{"id", "d-zero"}, {"file", "two.pdf"}, {"duration", 0}},
                                imageItem("i-yellow", "yellow.png", 600)})));
    QElapsedTimer clock;
    clock.start();
    qint64 firstPage = -1;
    const auto runs = watch(0.5, 0.5, 60000, [&](const std::vector<std::string>& seen) {
        if (firstPage < 0 && !seen.empty() && seen.back() == "red") {
            firstPage = clock.elapsed();
        }
        return !seen.empty() && seen.back() == "yellow";
    });
    EXPECT_TRUE(inOrder(runs, {"red", "green", "yellow"})) << joined(runs);
    ASSERT_GE(firstPage, 0) << joined(runs);
    // Two pages of five seconds (with slack for the screen grabs).
    EXPECT_GE(clock.elapsed() - firstPage, 7000);
    EXPECT_FALSE(m_player.output().contains(QStringLiteral("uncaught error")))
        << m_player.output().toStdString();
}

// A clock, weather or RSS item never ends by itself: when its renderer dies, its page is shown
// again, in a new renderer, with one line logged.
TEST_F(WebContentScreenTest, AWidgetWhoseRendererDiesIsShownAgain) {
    writeText(file("clock.html"), kWidgetPage);
    writeText(file("clock.js"),
              "document.getElementById('fill').style.background = 'background_color';");
    const Json clock{{"id", "c-dies"},
                     {"url", "clock"},
                     {"type", "widget"},
                     {"duration", 600},
                     {"html_url", "${BASE}/files/clock.html"},
                     {"script_url", "${BASE}/files/clock.js"},
                     {"background_color", "#00ff00"}};
    ASSERT_NO_FATAL_FAILURE(
        startPlayer(fullScreen(Json::array({clock, imageItem("i-red", "red.png", 600)}))));
    ASSERT_NO_FATAL_FAILURE(expectScreen({{"clock", 960, 540, kGreen}}, 40000));
    std::vector<qint64> killed;
    ASSERT_TRUE(test::waitFor(
        [&] {
            killed = m_player.webRenderers();
            return !killed.empty();
        },
        10000));
    for (const qint64 renderer : killed) {
        ::kill(static_cast<pid_t>(renderer), SIGKILL);
    }
    ASSERT_TRUE(m_player.waitForOutput(QStringLiteral("item c-dies shown again"), 10000))
        << m_player.output().toStdString();
    // A renderer of its own again, and the page on it.
    EXPECT_TRUE(test::waitFor(
        [&] {
            for (const qint64 renderer : m_player.webRenderers()) {
                if (std::find(killed.begin(), killed.end(), renderer) == killed.end()) {
                    return true;
                }
            }
            return false;
        },
        20000));
    expectScreen({{"clock again", 960, 540, kGreen}}, 20000);
    // It stays: the item after it never comes up.
    test::waitFor([] { return false; }, 3000);
    expectScreen({{"clock still", 960, 540, kGreen}}, 1000);
    EXPECT_EQ(m_player.output().count(QStringLiteral("web page renderer ended")), 1)
        << m_player.output().toStdString();
    EXPECT_EQ(documents("Play Finished", "c-dies"), 0) << playLog();
}

// A web page's renderer that dies (killed here as the out-of-memory killer would) ends its item at
// once, whatever the kind: the next item shows long before the item's own time is up, one line
// gives the reason, and the next web item renders in a view of its own.
struct DyingKind {
    const char* name;
    const char* id;
    QColor colour;  // of its page
    // The item, given the page server's address of a file.
    std::function<Json(const std::function<std::string(const std::string&)>& page)> item;
};

void PrintTo(const DyingKind& kind, std::ostream* out) {
    *out << kind.name;
}

class RendererDeathTest : public WebContentScreenTest,
                          public ::testing::WithParamInterface<DyingKind> {};

TEST_P(RendererDeathTest, EndsTheItemAtOnceAndTheNextWebItemRendersAnew) {
    const DyingKind& kind = GetParam();
    writeText(file("orange.html"),
              "<!DOCTYPE html><html><body style=\"margin:0;background:#ff8000\"></body></html>");
    writeText(file("green.html"),
              "<!DOCTYPE html><html><body style=\"margin:0;background:#00ff00\"></body></html>");
    writeText(file("template.html"),
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
              "<body style=\"margin:0;background:#000\">");
    writeText(file("template.js"), "document.body.style.background = '#ff00ff';\n");
    test::PageServer pages(m_files);
    const auto page = [&pages](const std::string& name) { return pages.url(name); };
    // Five minutes each: only the renderer's death can end the first item early.
    ASSERT_NO_FATAL_FAILURE(startPlayer(fullScreen(Json::array(
        {kind.item(page), imageItem("i-red", "red.png", 8),
         Json{{"id", "w-after"}, {"url", pages.url("green.html")}, {"duration", 300}}}))));
    ASSERT_NO_FATAL_FAILURE(expectScreen({{kind.name, 960, 540, kind.colour}}, 40000));

    std::vector<qint64> renderers;
    ASSERT_TRUE(test::waitFor(
        [&] {
            renderers = m_player.webRenderers();
            return !renderers.empty();
        },
        10000))
        << "no renderer of the web engine under the player";
    QElapsedTimer sinceKill;
    sinceKill.start();
    for (const qint64 renderer : renderers) {
        ::kill(static_cast<pid_t>(renderer), SIGKILL);
    }

    expectScreen({{"next item", 960, 540, kRed}}, 30000);
    const qint64 nextShownMs = sinceKill.elapsed();
    std::cout << "[ measured ] " << kind.name << ": next item on screen " << nextShownMs
              << " ms after the renderer was killed (" << renderers.size() << " renderer(s))\n";
    EXPECT_LT(nextShownMs, 30000) << "the item ran on instead of ending";

    // The engine tells a renderer killed from outside as "killed" or "crashed", with the signal
    // as its exit code.
    const QRegularExpression expected(
        QStringLiteral("web page renderer ended \\((killed|crashed), exit code 9\\): item %1 "
                       "ended early")
            .arg(QLatin1String(kind.id)));
    ASSERT_TRUE(test::waitFor([&] { return m_player.output().contains(expected); }, 10000))
        << m_player.output().toStdString();

    // A later web item renders, in a view of its own with a renderer of its own.
    expectScreen({{"web item after", 960, 540, kGreen}}, 40000);
    ASSERT_TRUE(test::waitFor([&] { return documents("Play Finished", kind.id) >= 1; }, 20000))
        << playLog();
    EXPECT_EQ(documents("Play Finished", kind.id), 1) << playLog();
    EXPECT_EQ(m_player.output().count(QStringLiteral("web page renderer ended")), 1)
        << m_player.output().toStdString();
    EXPECT_EQ(m_player.output().count(expected), 1);
    std::cout << "[ measured ] " << kind.name << ": "
              << expected.match(m_player.output()).captured(0).toStdString() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RendererDeathTest,
    ::testing::Values(
        DyingKind{
            "WebPage", "w-dies", kOrange,
            [](const auto& page) {
                return Json{{"id", "w-dies"}, {"url", page("orange.html")}, {"duration", 300}};
            }},
        DyingKind{"Template", "t-dies", kMagenta,
                  [](const auto&) {
                      return Json{{"id", "t-dies"},
                                  {"url", "template"},
                                  {"type", "template_html_url"},
                                  {"duration", 300},
                                  {"html_url", "${BASE}/files/template.html"},
                                  {"script_url", "${BASE}/files/template.js"}};
                  }},
        DyingKind{"YouTube", "y-dies", kOrange,
                  [](const auto& page) {
                      return Json{{"id", "y-dies"},
                                  {"url", page("orange.html")},
                                  {"type", "youtube"},
                                  {"duration", 300}};
                  }}),
    [](const ::testing::TestParamInfo<DyingKind>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
