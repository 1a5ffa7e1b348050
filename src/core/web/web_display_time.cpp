/*
 * Turns a duration text into seconds: ContentCycle::wholeSeconds parses it, and a missing or too
 * small number gives a fixed fallback.
 */
#include "core/web/web_display_time.h"

#include <optional>

#include "core/playback/content_cycle.h"

namespace talvo {

std::chrono::seconds WebDisplayTime::templateOrWebPage(const QString& duration) {
    const std::optional<int> seconds = ContentCycle::wholeSeconds(duration);
    // The minimum is a threshold, not a clamp: 5 gives 60 seconds, not 6, while 6 is kept.
    if (!seconds || std::chrono::seconds(*seconds) < kWebMinimum) {
        return kWebFallback;
    }
    return std::chrono::seconds(*seconds);
}

std::chrono::seconds WebDisplayTime::youtube(const QString& duration) {
    const std::optional<int> seconds = ContentCycle::wholeSeconds(duration);
    // A short time is kept: 3 stays 3, where templateOrWebPage would give 60.
    if (!seconds || *seconds <= 0) {
        return kWebFallback;
    }
    return std::chrono::seconds(*seconds);
}

std::chrono::seconds WebDisplayTime::pdfPage(const QString& duration) {
    const std::optional<int> seconds = ContentCycle::wholeSeconds(duration);
    if (!seconds || *seconds <= 0) {
        return kPdfPageFallback;
    }
    return std::chrono::seconds(*seconds);
}

}  // namespace talvo
