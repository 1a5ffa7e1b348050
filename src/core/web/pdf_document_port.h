#pragma once

#include <QString>
#include <functional>

namespace talvo {

// What the PDF screen asks of its view: open the document, render a page (at its own size, on a
// white background) and draw a rendered page. Reports come at most once per call, on the main
// thread, after the call has returned.
class PdfDocumentPort {
  public:
    virtual ~PdfDocumentPort() = default;

    // `done(pageCount, error)`: error is "" on success.
    virtual void open(const QString& filePath,
                      std::function<void(int pageCount, const QString& error)> done) = 0;
    // Renders page `index` (0 first) and keeps its picture; `done(error)`: "" on success.
    virtual void renderPage(int index, std::function<void(const QString& error)> done) = 0;
    // Draws the kept picture of page `index`, centred, scaled down only when larger than the
    // partition. Until the first call the view shows a progress indicator.
    virtual void showPage(int index) = 0;
    // Releases the document.
    virtual void close() = 0;
};

}  // namespace talvo
