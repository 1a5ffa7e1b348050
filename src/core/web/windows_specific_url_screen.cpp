/*
 * Takes one web item from view set-up to its display timer. start() is a chain of callbacks:
 * initialise the view, put up the loading page, check and load the address, show the page, and
 * only then begin the display time. A step that fails goes to failStep() and stops the chain
 * there.
 */
#include "core/web/windows_specific_url_screen.h"

#include <utility>

namespace talvo {

WindowsSpecificUrlScreen::WindowsSpecificUrlScreen(
    ContentModel content, std::function<void(std::chrono::seconds)> onComplete,
    std::shared_ptr<WebViewPort> view, TimerFactory* timers)
    : TimedWebScreen(std::move(content), std::move(onComplete), std::move(view), timers) {}

std::optional<QUrl> WindowsSpecificUrlScreen::webAddress(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return std::nullopt;
    }
    return url;
}

void WindowsSpecificUrlScreen::start() {
    if (!beginStart()) {
        return;
    }
    view().showLoading();
    view().initialise(whileShown([this](bool ok) {
        if (!ok) {
            failStep(kInitFailed);
            return;
        }
        view().refusePopups();
        // Not waited for: the address load that follows replaces it.
        view().loadHtml(QString::fromLatin1(kLoadingPage), {});
        const std::optional<QUrl> address = webAddress(content().fileLocalPath);
        if (!address) {
            failStep(kUrlFailed);
            return;
        }
        view().loadUrl(*address, whileShown([this](bool loaded) {
            if (!loaded) {
                failStep(kUrlFailed);
                return;
            }
            showPage();
            endAfter(displayTime());
        }));
    }));
}

}  // namespace talvo
