#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>

#include "core/web/pdf_document_port.h"

namespace talvo {

// The PDF view of one PDF showing, as QML draws it. Pages are rendered off the user-interface
// thread, at their own size on a white background, and served to QML through the "pdfpage"
// image provider. Reports come from the event loop and none after release().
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

  signals:
    void pageChanged();

  private:
    QString pageKey(int index) const;

    const QString m_keyPrefix;
    QString m_filePath;
    QUrl m_pageSource;
    // Shared with renderings under way, which check it before storing a page.
    std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace talvo
