#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <cstdint>

namespace talvo {

// The pictures of the content screens, served to QML as "image://content/<id>", and the
// application's decoded-image cache that keeps them: at most 50 pictures and 50 MiB, the least
// recently used leaving first, so that the next picture (decoded ahead) shows without delay and a
// long cycle of pictures does not pile up in memory. QML's own image cache is left out for them
// (their images say `cache: false`).
//
// A picture's address carries the file's size and modification time, so a file replaced under the
// same name is decoded and shown anew. A file that cannot be decoded, also one that would decode
// to more than the allocation limit (a decompression bomb), gives no picture: the screen shows
// the idle view in its place.
class ContentImageProvider : public QQuickImageProvider {
  public:
    static constexpr const char* kProviderName = "content";
    // The largest picture any image reader of the process decodes.
    static constexpr int kAllocationLimitMiB = 256;

    ContentImageProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The address QML shows the picture file at; empty for an empty path.
    static QUrl sourceFor(const QString& filePath);
    // Sets the process-wide limit of decoded image sizes (kAllocationLimitMiB) for every image
    // reader, whatever the environment says; before the first picture is read. Content pictures
    // are also checked against it before they are decoded.
    static void applyAllocationLimit();

    // The cache, for tests.
    static int cachedCount();
    static std::int64_t cachedBytes();
    static void clearCache();
};

}  // namespace talvo
