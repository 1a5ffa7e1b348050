#include "core/backend/url_file_name.h"

#include <QUrl>

namespace talvo {

QString getFilenameFromUrl(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid()) {
        return QString();
    }
    // The encoded path, so that an encoded "/" (%2F) stays inside its segment until decoded.
    const QString path = parsed.path(QUrl::FullyEncoded);
    const QString segment = path.mid(path.lastIndexOf(u'/') + 1);
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(u'/') || name.contains(u'\\') || name.contains(QChar(u'\0'))) {
        return QString();
    }
    return name;
}

}  // namespace talvo
