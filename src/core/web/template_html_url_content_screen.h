#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/store/content_model.h"
#include "core/web/page_getter.h"
#include "core/web/web_screen.h"

namespace talvo {

// A "TEMPLATE_HTML_URL" item: fetches the template's page and then its script, writes the row's
// data and style into the script, shows the composed document for the display time and then
// calls `onComplete` with the display time. A step that fails shows its notice and the error
// text; the item then ends after its display time, so the partition goes on.
class TemplateHtmlUrlContentScreen final : public TimedWebScreen {
  public:
    static constexpr char kInitFailed[] = "Failed to initialize WebView.";
    static constexpr char kHtmlFetchFailed[] = "Error fetching HTML content.";
    static constexpr char kJsFetchFailed[] = "Error fetching JS content.";
    static constexpr char kIncomplete[] = "Incomplete HTML or JS content";
    static constexpr char kLoadFailed[] = "Error loading content in WebView.";

    // Throws std::invalid_argument when the view, the getter or the timers are missing.
    TemplateHtmlUrlContentScreen(ContentModel content,
                                 std::function<void(std::chrono::seconds)> onComplete,
                                 std::shared_ptr<WebViewPort> view,
                                 std::shared_ptr<PageGetter> getter, TimerFactory* timers);

    void start();

  private:
    void fetchPage();
    void fetchScript(const QString& page);
    void showDocument(const QString& page, const QString& script);

    std::shared_ptr<PageGetter> m_getter;
};

}  // namespace talvo
