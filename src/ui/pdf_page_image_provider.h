#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace talvo {

// Serves rendered PDF pages to QML as "image://pdfpage/<key>". The pages are put here by the
// PDF views and dropped when their document closes; the provider may be asked from a loader
// thread.
class PdfPageImageProvider : public QQuickImageProvider {
  public:
    PdfPageImageProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    static void put(const QString& key, const QImage& image);
    // Drops every page whose key starts with `prefix`.
    static void drop(const QString& prefix);
    // Drops every page whose key starts with `prefix`, except `keep`.
    static void dropAllBut(const QString& prefix, const QString& keep);
    // The pages kept and their bytes, over all views.
    static int keptPages();
    static qint64 keptBytes();
};

}  // namespace talvo
