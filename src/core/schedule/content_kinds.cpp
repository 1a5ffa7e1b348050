/*
 * Classifies content items by searching the lower-cased file type for known substrings in two
 * ordered tables, one giving the kind that decides how an item is shown, the other an
 * informational label. Widgets take a second step that looks at their html address first and at
 * the file type last. Nothing is cached or shared, so results depend on the arguments alone.
 */
#include "core/schedule/content_kinds.h"

#include <array>
#include <utility>

namespace talvo::content_kinds {
namespace {

struct Rule {
    const char* substring;
    const char* result;
};

// Order decides where one substring holds another: "avif" stands before "avi", or an AVIF image
// would become a video, and "template_html_url" before "url", or it would become WEBURL.
constexpr std::array kFormatRules = {
    Rule{"jpg", kImage},
    Rule{"jpeg", kImage},
    Rule{"png", kImage},
    Rule{"webp", kImage},
    Rule{"avif", kImage},
    Rule{"apng", kImage},
    Rule{"gif", kImage},
    Rule{"mp4", kVideo},
    Rule{"m4v", kVideo},
    Rule{"mov", kVideo},
    Rule{"wmv", kVideo},
    Rule{"avi", kVideo},
    Rule{"avchd", kVideo},
    Rule{"mkv", kVideo},
    Rule{"mpeg-2", kVideo},
    Rule{"pdf", kPdf},
    Rule{"template_html_url", kTemplateHtmlUrl},
    Rule{"url", kWebUrl},
    Rule{"youtube", kYoutube},
    Rule{"widget", kWidget},
    Rule{"template_html_content", kTemplateHtmlContent},
};

// Searched in its own order, so "apng" is found before the "png" inside it.
constexpr std::array kTypeRules = {
    Rule{"youtube", "youtube"}, Rule{"url", "url"},   Rule{"pdf", "pdf"},
    Rule{"mpeg-2", "mpeg-2"},   Rule{"mkv", "mkv"},   Rule{"avchd", "avchd"},
    Rule{"avi", "avi"},         Rule{"wmv", "wmv"},   Rule{"mov", "mov"},
    Rule{"mp4", "mp4"},         Rule{"apng", "apng"}, Rule{"avif", "avif"},
    Rule{"gif", "gif"},         Rule{"webp", "webp"}, Rule{"png", "png"},
    Rule{"jpeg", ".jpeg"},      Rule{"jpg", ".jpg"},
};

// Rule substrings must be lower case, since only the text is lowered: "video/MP4" matches "mp4".
// Gives nullptr when no rule matches, as for an empty text.
template <std::size_t N>
const char* firstMatch(const QString& text, const std::array<Rule, N>& rules) {
    const QString lower = text.toLower();
    for (const Rule& rule : rules) {
        if (lower.contains(QLatin1String(rule.substring))) {
            return rule.result;
        }
    }
    return nullptr;
}

}  // namespace

QString getUrlFormat(const QString& fileType) {
    const char* kind = firstMatch(fileType, kFormatRules);
    return QString::fromLatin1(kind != nullptr ? kind : kUnknown);
}

QString getUrlType(const QString& fileType) {
    const char* label = firstMatch(fileType, kTypeRules);
    return label != nullptr ? QString::fromLatin1(label) : QString();
}

// The address outranks the file type, and the earlier test wins: an address with both "weather"
// and "clock" gives WEATHER.
QString widgetKind(const QString& htmlUrl, const QString& fileType) {
    const QString url = htmlUrl.toLower();
    if (url.contains(QLatin1String("weather"))) {
        return QString::fromLatin1(kWeather);
    }
    if (url.contains(QLatin1String("clock"))) {
        return QString::fromLatin1(kClock);
    }
    if (url.contains(QLatin1String("rss"))) {
        return QString::fromLatin1(kRssFeed);
    }
    if (fileType.toLower().contains(QLatin1String("template_html_content"))) {
        return QString::fromLatin1(kTemplateHtmlContent);
    }
    return QString();
}

// Resolves the interim WIDGET kind, so "widget" with an address containing "rss" gives RSSFEED.
// ContentUpdate::fromPayload makes the same choice itself, so a change here belongs there too.
QString storedKind(const QString& fileType, const QString& htmlUrl) {
    const QString kind = getUrlFormat(fileType);
    return kind == QLatin1String(kWidget) ? widgetKind(htmlUrl, fileType) : kind;
}

bool isTemplateKind(const QString& kind) {
    return kind == QLatin1String(kTemplateHtmlContent) || kind == QLatin1String(kTemplateHtmlUrl);
}

bool isWebKind(const QString& kind) {
    return kind == QLatin1String(kWebUrl) || kind == QLatin1String(kYoutube);
}

}  // namespace talvo::content_kinds
