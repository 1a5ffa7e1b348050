/*
 * Declares the value type of a content item from one field table. TALVO_RECORD expands the table
 * into the stored fields, their accessors and visitFields, which the templates in record_support.h
 * walk to read, write, print, hash and compare. Row order is therefore also the order of the JSON
 * keys and of the printed text, and a new row takes part in all of these at once.
 */
#pragma once

#include "core/model/html_style.h"
#include "core/model/record_support.h"
#include "core/model/template_content.h"
#include "core/model/volume_play_range.h"

namespace talvo {

// The last column rules an absent or null key: a missing "volume" reads as 0, the same as a sent
// 0, while a missing "file_size" throws RecordError and so rejects the whole document being read.
// A present value of the wrong type throws under each rule; a "duration" of 10.9 is cut to 10.
// Rows marked none must be std::optional and the others must not, or read() does not compile.
#define TALVO_RECORD_FIELDS(X)                                               \
    X(std::optional<QString>, contentId, "_id", none)                        \
    X(std::optional<QString>, name, "name", none)                            \
    X(QString, url, "url", fallback)                                         \
    X(std::optional<QString>, company, "company", none)                      \
    X(std::optional<QString>, createdBy, "createdBy", none)                  \
    X(std::optional<QString>, createdAt, "createdAt", none)                  \
    X(std::optional<QString>, fileType, "file_type", none)                   \
    X(qint64, fileSize, "file_size", required)                               \
    X(qint64, duration, "duration", required)                                \
    X(QString, orientation, "orientation", fallback)                         \
    X(QString, htmlUrl, "html_url", fallback)                                \
    X(QString, scriptUrl, "script_url", fallback)                            \
    X(double, latitude, "latitude", fallback)                                \
    X(double, longitude, "longitude", fallback)                              \
    X(QString, temperature, "temperature", fallback)                         \
    X(QString, backgroundColor, "background_color", fallback)                \
    X(QString, textColor, "text_color", fallback)                            \
    X(QString, previewImage, "preview_image", fallback)                      \
    X(QString, timeZone, "time_zone", fallback)                              \
    X(QString, rssDisplayType, "rss_display_type", fallback)                 \
    X(QString, rssFeedUrl, "rss_feed_url", fallback)                         \
    X(QString, htmlContent, "html_content", fallback)                        \
    X(std::optional<HtmlStyle>, htmlStyle, "html_style", none)               \
    X(QList<TemplateContent>, templateContent, "template_content", fallback) \
    X(QList<QString>, transitions, "transitions", fallback)                  \
    X(QString, startTransition, "start_transition", fallback)                \
    X(QString, endTransition, "end_transition", fallback)                    \
    X(qint64, volume, "volume", fallback)                                    \
    X(std::optional<QString>, signedUrl, "signedUrl", none)                  \
    X(QString, contentAction, "content_action", fallback)                    \
    X(QString, volumePlayRangeType, "volume_play_range_type", fallback)      \
    X(QList<VolumePlayRange>, volumePlayRange, "volume_play_range", fallback)

// One content item of a partition. `fileSize` (bytes) and `duration` (seconds on screen) are
// required; `url` is the address as entered in the backend, `signedUrl` where the file is fetched.
class Content {
    // The expansion ends in a private section, so anything declared after it would be private.
    TALVO_RECORD(Content, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
