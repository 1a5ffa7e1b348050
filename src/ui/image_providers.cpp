#include "ui/image_providers.h"

#include <QQmlEngine>

#include "ui/content_image_provider.h"
#include "ui/pdf_page_image_provider.h"
#include "ui/qr_code_image_provider.h"

namespace talvo {

void addImageProviders(QQmlEngine& engine) {
    engine.addImageProvider(QStringLiteral("qrcode"), new QrCodeImageProvider);
    engine.addImageProvider(QStringLiteral("pdfpage"), new PdfPageImageProvider);
    engine.addImageProvider(QLatin1String(ContentImageProvider::kProviderName),
                            new ContentImageProvider);
    // No picture may decode to more than this, whatever the environment says: a decompression
    // bomb fails like any unreadable picture.
    ContentImageProvider::applyAllocationLimit();
}

}  // namespace talvo
