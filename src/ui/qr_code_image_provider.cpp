/*
 * Turns the text in an image address into a QR code image. The id is percent-decoded, encoded by
 * libqrencode at one pixel per module, then enlarged by a whole factor chosen from the requested
 * size. A text that cannot be encoded ends as a white square.
 */
#include "ui/qr_code_image_provider.h"

#include <qrencode.h>

#include <QUrl>
#include <algorithm>
#include <memory>

namespace talvo {

namespace {
constexpr int kQuietZone = 4;
}

QrCodeImageProvider::QrCodeImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage QrCodeImageProvider::encode(const QString& text) {
    const QByteArray data = text.toUtf8();
    // The library allocates the symbol, so QRcode_free is its deleter. Version 0 lets the library
    // pick the size that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) {
        return {};
    }
    const int modules = code->width;
    // A symbol of 21 modules gives a side of 21 + 2 * 4 = 29 pixels.
    const int side = modules + 2 * kQuietZone;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        uchar* line = image.scanLine(y + kQuietZone);
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each module byte is its colour (1: dark).
            if ((code->data[y * modules + x] & 1) != 0) {
                line[x + kQuietZone] = 0;
            }
        }
    }
    return image;
}

QImage QrCodeImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
    QImage code = encode(QUrl::fromPercentEncoding(id.toUtf8()));
    if (code.isNull()) {
        // One white pixel also keeps the width above zero for the division below.
        code = QImage(1, 1, QImage::Format_Grayscale8);
        code.fill(255);
    }
    int target = code.width();
    if (requestedSize.width() > 0 || requestedSize.height() > 0) {
        // A side that was not given takes the other's value: 300 by 0 becomes 300 by 300.
        const int w = requestedSize.width() > 0 ? requestedSize.width() : requestedSize.height();
        const int h = requestedSize.height() > 0 ? requestedSize.height() : requestedSize.width();
        target = std::min(w, h);
    }
    // Whole pixels per module keep every module square and sharp.
    const int scale = std::max(1, target / code.width());
    // For a 29 pixel code, a target of 300 gives factor 10 and an image of 290; a target of 20
    // still gives factor 1, so the image is then larger than asked. The fast transformation blends
    // no greys into the module edges.
    QImage scaled = code.scaled(code.width() * scale, code.height() * scale, Qt::IgnoreAspectRatio,
                                Qt::FastTransformation);
    if (size != nullptr) {
        *size = scaled.size();
    }
    return scaled;
}

}  // namespace talvo
