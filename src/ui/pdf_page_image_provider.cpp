/*
 * Keeps rendered pages in one process-wide map and hands them to QML by key. Storing, dropping,
 * lookup and counting take the same mutex, so a rendering thread and an image loader can work on
 * the map at once. The map sorts its keys as strings, so keys that share a prefix lie side by side
 * and are removed in a single walk.
 */
#include "ui/pdf_page_image_provider.h"

#include <QMutex>
#include <QMutexLocker>
#include <iterator>
#include <map>

namespace talvo {
namespace {

QMutex& pagesMutex() {
    static QMutex mutex;
    return mutex;
}

std::map<QString, QImage>& pages() {
    static std::map<QString, QImage> images;
    return images;
}

}  // namespace

PdfPageImageProvider::PdfPageImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage PdfPageImageProvider::requestImage(const QString& id, QSize* size,
                                          const QSize& requestedSize) {
    QImage image;
    {
        QMutexLocker lock(&pagesMutex());
        const auto found = pages().find(id);
        if (found != pages().end()) {
            // The copy shares its pixels with the stored page, so the lock is held briefly and the
            // scaling below runs without it.
            image = found->second;
        }
    }
    if (size != nullptr) {
        *size = image.size();
    }
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty()) {
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

void PdfPageImageProvider::put(const QString& key, const QImage& image) {
    QMutexLocker lock(&pagesMutex());
    pages()[key] = image;
}

void PdfPageImageProvider::drop(const QString& prefix) {
    dropAllBut(prefix, QString());
}

void PdfPageImageProvider::dropAllBut(const QString& prefix, const QString& keep) {
    QMutexLocker lock(&pagesMutex());
    // With the prefix "7/" the walk removes "7/0" and "7/12" and ends before "70/0". erase returns
    // the following entry, hence the loop has no step of its own.
    for (auto it = pages().lower_bound(prefix);
         it != pages().end() && it->first.startsWith(prefix);) {
        it = it->first == keep ? std::next(it) : pages().erase(it);
    }
}

int PdfPageImageProvider::keptPages() {
    QMutexLocker lock(&pagesMutex());
    return static_cast<int>(pages().size());
}

qint64 PdfPageImageProvider::keptBytes() {
    QMutexLocker lock(&pagesMutex());
    qint64 bytes = 0;
    for (const auto& [key, image] : pages()) {
        bytes += image.sizeInBytes();
    }
    return bytes;
}

}  // namespace talvo
