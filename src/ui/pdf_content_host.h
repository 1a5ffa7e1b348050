#pragma once

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <map>
#include <memory>

#include "core/web/pdf_document_port.h"

namespace talvo {

class Worker;

// The PDF view of one PDF showing, as QML draws it. The document is opened once, on a thread of
// the view's own, and stays open there until the showing closes: the page count and every page
// come from it, each page rendered on a white background and served to QML through the "pdfpage"
// image provider. A page is drawn at its own size (a point a logical unit), scaled down (its
// proportions kept) only when it is larger than the partition, and it is rendered at the size it
// is drawn at times the pixel ratio, never larger. The provider keeps only the page on screen and
// the one being rendered for it. Reports come from the event loop and none after release().
class PdfContentHost : public QObject, public PdfDocumentPort {
    Q_OBJECT
    // The page on screen; empty until the first is ready (a progress indicator shows then).
    Q_PROPERTY(QUrl pageSource READ pageSource NOTIFY pageChanged)
    // The size it is drawn at, in logical units.
    Q_PROPERTY(QSizeF pageSize READ pageSize NOTIFY pageChanged)

  public:
    explicit PdfContentHost(QObject* parent = nullptr);
    ~PdfContentHost() override;

    void release();
    QUrl pageSource() const { return m_pageSource; }
    QSizeF pageSize() const { return m_pageSize; }

    // The partition's size in logical units and the screen's pixel ratio; pages rendered from now
    // on fit it. Until it is known pages fit the primary screen.
    Q_INVOKABLE void setViewport(double width, double height, double devicePixelRatio);

    // The size a page of `points` is drawn at in a viewport (logical units): its own, scaled down
    // to fit only when larger. A viewport that is empty leaves the page at its own size.
    static QSizeF drawnSize(QSizeF points, QSizeF viewport);

    void open(const QString& filePath,
              std::function<void(int pageCount, const QString& error)> done) override;
    void renderPage(int index, std::function<void(const QString& error)> done) override;
    void showPage(int index) override;
    void close() override;

    // One opened document; defined with the host.
    struct Showing;

  signals:
    void pageChanged();

  private:
    QString pageKey(int index) const;
    QSizeF fitArea() const;

    std::unique_ptr<Worker> m_worker;
    // The showing of the last open(), until close().
    std::shared_ptr<Showing> m_showing;
    // Whether its document opened (known on this thread once the open is reported).
    bool m_loaded = false;
    QUrl m_pageSource;
    QSizeF m_pageSize;
    QSizeF m_viewport;
    double m_pixelRatio = 1;
    // Drawn sizes of the pages rendered for the current showing, by page.
    std::map<int, QSizeF> m_drawnSizes;
};

}  // namespace talvo
