#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace talvo {

// "image://qrcode/<text>": the QR code of exactly <text> (percent-decoded), black modules on
// white with the standard quiet zone of four modules, scaled by a whole number of pixels per
// module to fit the requested size.
class QrCodeImageProvider : public QQuickImageProvider {
  public:
    QrCodeImageProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The code at one pixel per module (quiet zone included); a null image when the text cannot
    // be encoded.
    static QImage encode(const QString& text);
};

}  // namespace talvo
