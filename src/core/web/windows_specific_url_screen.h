#pragma once

#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/store/content_model.h"
#include "core/web/web_screen.h"

namespace talvo {

// A "WEBURL" item: shows a loading page, loads the row's address and shows it for the display
// time, then calls `onComplete` with the display time. A failure shows its notice and the error
// text; the item then ends after its display time, so the partition goes on.
class WindowsSpecificUrlScreen final : public TimedWebScreen {
  public:
    static constexpr char kLoadingPage[] = "<html><body><h3>Loading...</h3></body></html>";
    static constexpr char kInitFailed[] = "Failed to initialize WebView.";
    static constexpr char kUrlFailed[] = "Error loading URL.";

    // Throws std::invalid_argument when the view or the timers are missing.
    WindowsSpecificUrlScreen(ContentModel content,
                             std::function<void(std::chrono::seconds)> onComplete,
                             std::shared_ptr<WebViewPort> view, TimerFactory* timers);

    void start();

    // The address a web item may show: an http or https address; none for anything else (a
    // local file or a script address must not reach the player's own files).
    static std::optional<QUrl> webAddress(const QString& text);
};

}  // namespace talvo
