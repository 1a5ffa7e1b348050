/*
 * Shortens text before it is logged. commandTextForLog() walks a payload piece by piece,
 * alternating between quoted values and the text around them, and passes each piece through
 * withoutAddressQueries(). That function is a single pass with one flag, set at an address's "://"
 * and cleared at the end of the token. Neither parses JSON, so broken input follows the same
 * rules.
 */
#include "core/runtime/log_scrub.h"

#include <algorithm>

namespace talvo::logging {
namespace {

constexpr qsizetype kLoggedValueChars = 120;
constexpr qsizetype kLoggedTextChars = 2000;
const QString kCut = QStringLiteral("...");

bool endsToken(QChar c) {
    return c.isSpace() || c == u'"' || c == u'\'' || c == u'<' || c == u'>';
}

}  // namespace

QString addressForLog(const QUrl& url) {
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

QString withoutAddressQueries(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool inAddress = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (endsToken(c)) {
            inAddress = false;
        } else if (!inAddress && c == u':' && text.mid(i, 3) == QLatin1String("://")) {
            inAddress = true;
        } else if (!inAddress && c == u':' && text.mid(i, 5) == QLatin1String(":\\/\\/")) {
            inAddress = true;  // "https:\/\/" as JSON may write it
        } else if (inAddress && (c == u'?' || c == u'#')) {
            out += c;
            out += kCut;
            while (i + 1 < text.size() && !endsToken(text[i + 1])) {
                ++i;
            }
            inAddress = false;
            continue;
        }
        out += c;
    }
    return out;
}

QString commandTextForLog(const QByteArray& payload) {
    const QString text = QString::fromUtf8(payload);
    QString out;
    out.reserve(std::min(text.size(), kLoggedTextChars) + 16);
    // Quoted values (JSON strings, with their escapes) are cut one by one; the text between them
    // is kept as it is.
    qsizetype i = 0;
    while (i < text.size() && out.size() < kLoggedTextChars) {
        if (text[i] != u'"') {
            const qsizetype next = text.indexOf(u'"', i);
            const qsizetype end = next < 0 ? text.size() : next;
            out += withoutAddressQueries(text.mid(i, end - i));
            i = end;
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && text[end] != u'"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value. A backslash at the very end steps one past the text, hence the std::min
            // below.
            end += text[end] == u'\\' ? 2 : 1;
        }
        // Tested before `end` is limited; an unclosed value gets no closing quote in the output
        // either.
        const bool closed = end < text.size();
        end = std::min(end, text.size());
        QString value = withoutAddressQueries(text.mid(i + 1, end - i - 1));
        if (value.size() > kLoggedValueChars) {
            value = value.left(kLoggedValueChars) + kCut;
        }
        out += u'"' + value;
        if (closed) {
            out += u'"';
        }
        i = closed ? end + 1 : end;
    }
    // One long unquoted piece can pass the limit by itself: 3000 ASCII characters end as the first
    // 2000 and "... (3000 bytes)".
    if (i < text.size() || out.size() > kLoggedTextChars) {
        out = out.left(kLoggedTextChars) + QStringLiteral("... (%1 bytes)").arg(payload.size());
    }
    return out;
}

}  // namespace talvo::logging
