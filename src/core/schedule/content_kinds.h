#pragma once

#include <QString>

// The vocabulary by which the player decides how to show a content item, derived from the
// backend's file type.
namespace talvo::content_kinds {

inline constexpr const char* kImage = "IMAGE";
inline constexpr const char* kVideo = "VIDEO";
inline constexpr const char* kPdf = "PDF";
inline constexpr const char* kTemplateHtmlContent = "TEMPLATE_HTML_CONTENT";
inline constexpr const char* kTemplateHtmlUrl = "TEMPLATE_HTML_URL";
inline constexpr const char* kWebUrl = "WEBURL";
inline constexpr const char* kYoutube = "YOUTUBE";
inline constexpr const char* kClock = "CLOCK";
inline constexpr const char* kWeather = "WEATHER";
inline constexpr const char* kRssFeed = "RSSFEED";
inline constexpr const char* kUnknown = "UNKNOWN";
// Only while classifying; never stored.
inline constexpr const char* kWidget = "WIDGET";

// The kind of a file type: the first of the known substrings that the lower-cased type holds
// (images, videos, "pdf", "template_html_url", "url", "youtube", "widget",
// "template_html_content"), else "UNKNOWN".
QString getUrlFormat(const QString& fileType);

// The informational file-type label: "youtube", "url", "pdf", a video or image extension, ".jpeg",
// ".jpg", or "" when none matches.
QString getUrlType(const QString& fileType);

// The stored kind of a "WIDGET" item: "WEATHER", "CLOCK" or "RSSFEED" by its html address, else
// "TEMPLATE_HTML_CONTENT" when its file type says so, else "".
QString widgetKind(const QString& htmlUrl, const QString& fileType);

// The kind to store for an item of that file type (the widget kind for widgets).
QString storedKind(const QString& fileType, const QString& htmlUrl);

bool isTemplateKind(const QString& kind);
bool isWebKind(const QString& kind);

}  // namespace talvo::content_kinds
