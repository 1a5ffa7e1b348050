/*
 * Decodes the body of a 200 answer, either strictly as UTF-8 or leniently by its declared charset.
 */
#include "core/web/page_getter.h"

#include <QStringDecoder>

namespace talvo {

std::optional<QString> PageAnswer::utf8Text() const {
    if (!isOk()) {
        return std::nullopt;
    }
    // Stateless, so a sequence cut off at the end of the body counts as an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QString PageAnswer::declaredText() const {
    if (!isOk()) {
        return {};
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.trimmed().toLatin1().constData());
        // False for a charset name Qt does not know.
        if (decoder.isValid()) {
            return decoder.decode(body);
        }
    }
    return QString::fromLatin1(body);
}

}  // namespace talvo
