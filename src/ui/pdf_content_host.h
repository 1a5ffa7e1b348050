#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

#include "core/web/pdf_document_port.h"

namespace talvo {

class Worker;

// The PDF view of one PDF showing, as QML draws it. The document is opened once, on a thread of
// the view's own, and stays open there until the showing closes: the page count and every page
// come from it, each page rendered at its own size on a white background and served to QML
// through the "pdfpage" image provider. Reports come from the event loop and none after
// release().
class PdfContentHost : public QObject, public PdfDocumentPort {
    Q_OBJECT
    // The page on screen; empty until the first is ready (a progress indicator shows then).
    Q_PROPERTY(QUrl pageSource READ pageSource NOTIFY pageChanged)

  public:
    explicit PdfContentHost(QObject* parent = nullptr);
    ~PdfContentHost() override;

    void release();
    QUrl pageSource() const { return m_pageSource; }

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

    std::unique_ptr<Worker> m_worker;
    // The showing of the last open(), until close().
    std::shared_ptr<Showing> m_showing;
    // Whether its document opened (known on this thread once the open is reported).
    bool m_loaded = false;
    QUrl m_pageSource;
};

}  // namespace talvo
