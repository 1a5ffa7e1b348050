// The PDF view: the document is opened once and every page comes from it, at the page's own size
// on white; an unreadable document is reported; nothing is reported or kept once it is closed.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_test.h"
#include "player_process.h"
#include "support/qt_test_app.h"
#include "support/web_content_fixtures.h"
#include "ui/pdf_content_host.h"
#include "ui/pdf_page_image_provider.h"

namespace talvo {
namespace {

struct Opened {
    int pageCount = -1;
    QString error;
};

class PdfContentHostTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override { ASSERT_TRUE(m_dir.isValid()); }

    QString write(const char* name, const std::string& bytes) {
        const QString path = m_dir.filePath(QLatin1String(name));
        EXPECT_TRUE(test::writeTextFile(path, bytes)) << path.toStdString();
        return path;
    }

    static std::optional<Opened> open(PdfContentHost& host, const QString& path) {
        std::optional<Opened> report;
        host.open(path, [&](int pageCount, const QString& error) {
            report = Opened{pageCount, error};
        });
        test::waitFor([&] { return report.has_value(); }, 10000);
        return report;
    }

    // The error reported, "" on success, "(no report)" when none came.
    static std::string render(PdfContentHost& host, int index) {
        std::optional<QString> report;
        host.renderPage(index, [&](const QString& error) { report = error; });
        test::waitFor([&] { return report.has_value(); }, 10000);
        return report ? report->toStdString() : "(no report)";
    }

    static std::string shownKey(const PdfContentHost& host) {
        return host.pageSource().path().mid(1).toStdString();
    }

    // The picture QML gets for the page on show.
    static QImage shown(const PdfContentHost& host) {
        return PdfPageImageProvider().requestImage(host.pageSource().path().mid(1), nullptr, {});
    }

    // Lets the view's thread and the event loop finish what they were given.
    static void settle() {
        test::waitFor([] { return false; }, 500);
    }

    QTemporaryDir m_dir;
};

TEST_F(PdfContentHostTest, PagesComeFromTheDocumentOpenedOnceAtTheirOwnSizeOnWhite) {
    // The first page paints its left half red and leaves the rest unpainted; the second is blue.
    const QString path =
        write("doc.pdf", test::pdfOfColours({"0 0 150 200 re W n 1 0 0", "0 0 1"}));
    PdfContentHost host;
    const auto opened = open(host, path);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->pageCount, 2);
    EXPECT_EQ(opened->error.toStdString(), "");
    EXPECT_TRUE(host.pageSource().isEmpty());

    // Gone from the disk: the pages still come, from the document opened above.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(render(host, 0), "");
    host.showPage(0);
    QImage page = shown(host);
    ASSERT_EQ(page.size(), QSize(300, 200));
    EXPECT_EQ(page.pixelColor(20, 100), QColor(255, 0, 0));
    EXPECT_EQ(page.pixelColor(280, 100), QColor(255, 255, 255));

    EXPECT_EQ(render(host, 1), "");
    host.showPage(1);
    page = shown(host);
    ASSERT_EQ(page.size(), QSize(300, 200));
    EXPECT_EQ(page.pixelColor(150, 100), QColor(0, 0, 255));

    EXPECT_EQ(render(host, 2), "no such page");
    EXPECT_EQ(render(host, -1), "no such page");
}

// A page is rendered no larger than it is drawn: its own size scaled down to the partition, times
// the pixel ratio. A page of 14,400 x 14,400 points (the largest PDF allows) costs the partition,
// not gigabytes.
TEST_F(PdfContentHostTest, AHugePageIsRenderedAtThePartitionsSizeTimesThePixelRatio) {
    const QString path = write("huge.pdf", test::pdfOfColours({"0 0 1", "1 0 0"}, 14400, 14400));
    PdfContentHost host;
    host.setViewport(800, 600, 1);
    ASSERT_TRUE(open(host, path).has_value());
    EXPECT_EQ(render(host, 0), "");
    host.showPage(0);
    EXPECT_EQ(host.pageSize(), QSizeF(600, 600));
    QImage page = shown(host);
    EXPECT_EQ(page.size(), QSize(600, 600));
    EXPECT_EQ(page.pixelColor(300, 300), QColor(0, 0, 255));

    host.setViewport(400, 300, 2);
    EXPECT_EQ(render(host, 1), "");
    host.showPage(1);
    EXPECT_EQ(host.pageSize(), QSizeF(300, 300));
    page = shown(host);
    EXPECT_EQ(page.size(), QSize(600, 600));
    EXPECT_EQ(page.pixelColor(300, 300), QColor(255, 0, 0));

    // A page smaller than the partition keeps its own size.
    EXPECT_EQ(PdfContentHost::drawnSize({300, 200}, {800, 600}), QSizeF(300, 200));
    EXPECT_EQ(PdfContentHost::drawnSize({1200, 300}, {800, 600}), QSizeF(800, 200));
}

// Only the page on screen (and the next one, once rendered) is kept, however long the document.
TEST_F(PdfContentHostTest, OnlyThePageOnScreenAndTheNextAreKept) {
    std::vector<std::string> colours;
    for (int i = 0; i < 12; ++i) {
        colours.push_back(i % 2 == 0 ? "1 0 0" : "0 1 0");
    }
    const QString path = write("long.pdf", test::pdfOfColours(colours, 600, 800));
    const int before = PdfPageImageProvider::keptPages();
    PdfContentHost host;
    host.setViewport(1920, 1080, 1);
    ASSERT_TRUE(open(host, path).has_value());
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(render(host, i), "");
        EXPECT_LE(PdfPageImageProvider::keptPages() - before, 2) << "page " << i;
        host.showPage(i);
        EXPECT_EQ(PdfPageImageProvider::keptPages() - before, 1) << "page " << i;
        EXPECT_EQ(shown(host).pixelColor(100, 100),
                  i % 2 == 0 ? QColor(255, 0, 0) : QColor(0, 255, 0));
    }
    host.close();
    EXPECT_EQ(PdfPageImageProvider::keptPages(), before);
}

// A document that the PDF library cannot parse is left to the player's own test: the library
// (Qt 6.4) leaks what it allocated for it, which the leak checker of this program would report.
TEST_F(PdfContentHostTest, AnUnreadableDocumentIsReportedAndNothingRenders) {
    PdfContentHost host;
    const auto opened = open(host, m_dir.filePath(QStringLiteral("missing.pdf")));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->pageCount, 0);
    EXPECT_EQ(opened->error.toStdString(), "file not found");
    bool rendered = false;
    host.renderPage(0, [&](const QString&) { rendered = true; });
    host.showPage(0);
    settle();
    EXPECT_FALSE(rendered);
    EXPECT_TRUE(host.pageSource().isEmpty());
}

TEST_F(PdfContentHostTest, NothingIsReportedOrKeptOnceClosedAndANewShowingHasItsOwnPages) {
    const QString red = write("red.pdf", test::pdfOfColours({"1 0 0"}));
    const QString green = write("green.pdf", test::pdfOfColours({"0 1 0"}));
    PdfContentHost host;

    // Closed before its open is reported.
    bool reported = false;
    host.open(red, [&](int, const QString&) { reported = true; });
    host.close();
    settle();
    EXPECT_FALSE(reported);

    // Closed while a page renders: no report, and the page is not kept.
    ASSERT_TRUE(open(host, red).has_value());
    host.renderPage(0, [&](const QString&) { reported = true; });
    host.showPage(0);
    const std::string redPage = shownKey(host);
    ASSERT_FALSE(redPage.empty());
    host.close();
    settle();
    EXPECT_FALSE(reported);
    EXPECT_TRUE(
        PdfPageImageProvider().requestImage(QString::fromStdString(redPage), nullptr, {}).isNull());
    host.showPage(0);
    EXPECT_EQ(shownKey(host), redPage) << "a closed view changed its page";

    // Opened again: its first page is the new document's, under a key of its own.
    ASSERT_TRUE(open(host, green).has_value());
    EXPECT_EQ(render(host, 0), "");
    host.showPage(0);
    EXPECT_NE(shownKey(host), redPage);
    EXPECT_EQ(shown(host).pixelColor(150, 100), QColor(0, 255, 0));

    // Released with a rendering under way: it ends quietly.
    host.renderPage(0, [&](const QString&) { reported = true; });
    host.release();
    settle();
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace talvo
