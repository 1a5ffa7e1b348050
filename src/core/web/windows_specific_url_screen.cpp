#include "core/web/windows_specific_url_screen.h"

#include <utility>

#include "core/web/web_display_time.h"

namespace talvo {

WindowsSpecificUrlScreen::WindowsSpecificUrlScreen(
    ContentModel content, std::function<void(std::chrono::seconds)> onComplete,
    std::shared_ptr<WebViewPort> view, TimerFactory* timers)
    : WebScreen(std::move(view), timers),
      m_content(std::move(content)),
      m_onComplete(std::move(onComplete)),
      m_displayTime(WebDisplayTime::templateOrWebPage(m_content.duration)) {}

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
    if (m_started || isDisposed()) {
        return;
    }
    m_started = true;
    view().showLoading();
    view().initialise(whileShown([this](bool ok) {
        if (!ok) {
            failStep(kInitFailed);
            return;
        }
        view().refusePopups();
        // Not waited for: the address load that follows replaces it.
        view().loadHtml(QString::fromLatin1(kLoadingPage), {});
        const std::optional<QUrl> address = webAddress(m_content.fileLocalPath);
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
            endAfter(m_displayTime);
        }));
    }));
}

void WindowsSpecificUrlScreen::failStep(const char* notice) {
    fail(QString::fromLatin1(notice), QString::fromLatin1(kErrorText), m_displayTime);
}

void WindowsSpecificUrlScreen::ended() {
    if (m_onComplete) {
        m_onComplete(m_displayTime);
    }
}

}  // namespace talvo
