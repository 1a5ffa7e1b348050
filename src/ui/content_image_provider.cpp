/*
 * Turns a file path into an image address and, when QML requests that address, gives the picture
 * from a shared cache or decodes it from disk. The address carries the encoded path and a version;
 * the whole id is the cache key, and pathOf takes the path back out of it. One cache serves the
 * process, so each access to it holds cacheMutex, while decoding runs outside the lock.
 */
#include "ui/content_image_provider.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QMutex>
#include <QMutexLocker>

#include "core/playback/decoded_image_cache.h"
#include "core/runtime/logging.h"

namespace talvo {
namespace {

QMutex& cacheMutex() {
    static QMutex mutex;
    return mutex;
}

// Asked from QML's image loading thread as well as from the main thread.
DecodedImageCache<QImage>& cache() {
    static DecodedImageCache<QImage> images;
    return images;
}

// Used for both encoding and decoding, which must agree. The URL alphabet has no slash, so the
// first slash in an id ends the path, however many the path itself holds.
constexpr auto kPathEncoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// The path of a picture id "<base64url of the path>/<version>".
QString pathOf(const QString& id) {
    const QString encoded = id.section(u'/', 0, 0);
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded.toLatin1(), kPathEncoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? QString::fromUtf8(*decoded) : QString();
}

}  // namespace

ContentImageProvider::ContentImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

void ContentImageProvider::applyAllocationLimit() {
    // The environment's value wins over the one set in code once Qt has read it: both are set.
    qputenv("QT_IMAGEIO_MAXALLOC", QByteArray::number(kAllocationLimitMiB));
    QImageReader::setAllocationLimit(kAllocationLimitMiB);
}

QUrl ContentImageProvider::sourceFor(const QString& filePath) {
    if (filePath.isEmpty()) {
        return {};
    }
    // A file changed at 1700000000000 ms with 2048 bytes gets the version "1700000000000-2048". A
    // missing one gets "0-0", so its address changes once the file appears.
    const QFileInfo file(filePath);
    const QString version = QStringLiteral("%1-%2")
                                .arg(file.exists() ? file.lastModified().toMSecsSinceEpoch() : 0)
                                .arg(file.exists() ? file.size() : 0);
    return QUrl(QStringLiteral("image://%1/%2/%3")
                    .arg(QLatin1String(kProviderName),
                         QString::fromLatin1(filePath.toUtf8().toBase64(kPathEncoding)), version));
}

QImage ContentImageProvider::requestImage(const QString& id, QSize* size,
                                          const QSize& /*requestedSize*/) {
    {
        // The lock ends with this block, so a slow decode does not hold up other threads. Two
        // requests for the same id can therefore both miss and both decode it.
        QMutexLocker lock(&cacheMutex());
        if (const std::optional<QImage> kept = cache().find(id)) {
            if (size != nullptr) {
                *size = kept->size();
            }
            return *kept;
        }
    }
    const QString path = pathOf(id);
    QImage image;
    if (!path.isEmpty()) {
        QImageReader reader(path);
        // Checked here too, from the picture's header: the limit of the image readers can be
        // lifted by the environment.
        const QSize declared = reader.size();
        // Counts four bytes per pixel: 8192 x 8192 gives exactly 268435456 bytes and passes, 8193
        // x 8192 is refused. The 64-bit product cannot overflow as an int would. Without a size in
        // the header, the decision is left to the reader.
        constexpr qint64 kLimitBytes = qint64{kAllocationLimitMiB} * 1024 * 1024;
        if (declared.isValid() && qint64{declared.width()} * declared.height() * 4 > kLimitBytes) {
            qCWarning(lcPlayback).noquote()
                << "picture cannot be shown:" << path << "- it would decode to more than"
                << kAllocationLimitMiB << "MiB";
        } else {
            image = reader.read();
            if (image.isNull()) {
                qCWarning(lcPlayback).noquote()
                    << "picture cannot be shown:" << path << "-" << reader.errorString();
            }
        }
    }
    // Failures are not kept, so the next request for the id tries the file again.
    if (!image.isNull()) {
        QMutexLocker lock(&cacheMutex());
        cache().insert(id, image, image.sizeInBytes());
    }
    if (size != nullptr) {
        *size = image.size();
    }
    return image;
}

int ContentImageProvider::cachedCount() {
    QMutexLocker lock(&cacheMutex());
    return cache().count();
}

std::int64_t ContentImageProvider::cachedBytes() {
    QMutexLocker lock(&cacheMutex());
    return cache().bytes();
}

void ContentImageProvider::clearCache() {
    QMutexLocker lock(&cacheMutex());
    cache().clear();
}

}  // namespace talvo
