/*
 * Plays one video page and ends the item on a timer or on a message from the page. start() sets
 * the timer first, then initialises the view, loads the address, shows the page, runs the script
 * and listens for its messages. A failed step only logs and returns, which leaves the timer
 * already set to end the item.
 */
#include "core/web/youtube_content_screen.h"

#include <utility>

#include "core/runtime/logging.h"
#include "core/web/web_display_time.h"
#include "core/web/windows_specific_url_screen.h"

namespace talvo {

YoutubeContentScreen::YoutubeContentScreen(QList<ContentModel> contentList, int currentIndex,
                                           std::function<void()> onComplete,
                                           std::shared_ptr<WebViewPort> view, TimerFactory* timers)
    : WebScreen(std::move(view), timers),
      m_row(contentList.value(currentIndex)),
      m_onComplete(std::move(onComplete)),
      m_displayTime(WebDisplayTime::youtube(m_row.duration)) {}

void YoutubeContentScreen::start() {
    if (m_started || isDisposed()) {
        return;
    }
    m_started = true;
    view().showLoading();
    // Until the page shows, this ends an item whose view never gets that far.
    endAfter(m_displayTime);
    view().initialise(whileShown([this](bool ok) {
        if (!ok) {
            qCWarning(lcPlayback) << "YouTube web view did not initialise";
            return;
        }
        view().refusePopups();
        const std::optional<QUrl> address =
            WindowsSpecificUrlScreen::webAddress(m_row.fileLocalPath);
        if (!address) {
            qCWarning(lcPlayback) << "YouTube item has no web address";
            return;
        }
        view().loadUrl(*address, whileShown([this](bool loaded) {
            if (!loaded) {
                qCWarning(lcPlayback) << "YouTube page did not load";
                return;
            }
            showPage();
            view().runScript(videoScript());
            view().setPageMessageHandler(
                whileShown([this](const QString& message) { onPageMessage(message); }));
            // Asked for again now that the page shows, so that the display time counts from here
            // and not from start().
            endAfter(m_displayTime);
        }));
    }));
}

void YoutubeContentScreen::goingBack() {
    if (!isDisposed()) {
        view().clearCache();
    }
}

void YoutubeContentScreen::onPageMessage(const QString& message) {
    // The text must match exactly; other messages from the page are ignored.
    if (message == QLatin1String(kVideoEnded)) {
        end();
    }
}

void YoutubeContentScreen::ended() {
    // Calling an empty std::function would throw, so the callback is optional.
    if (m_onComplete) {
        m_onComplete();
    }
}

// The observer scans the whole document again on each change of its nodes, so the __talvoAttached
// mark keeps a video from getting its listeners twice. The pause listener leaves an ended video
// alone, because browsers also fire "pause" at the end and play() would start it over. Muting
// comes before play() because browsers commonly block autoplay with sound.
QString YoutubeContentScreen::videoScript() {
    return QStringLiteral(R"JS((function () {
  function post(message) {
    if (window.chrome && window.chrome.webview && window.chrome.webview.postMessage) {
      window.chrome.webview.postMessage(message);
    } else {
      console.info('talvo-host-message:' + message);
    }
  }
  function attach(video) {
    if (video.__talvoAttached) { return; }
    video.__talvoAttached = true;
    video.muted = true;
    video.addEventListener('pause', function () {
      if (!video.ended) { video.play().catch(function () {}); }
    });
    video.addEventListener('canplay', function () {
      if (document.fullscreenEnabled && !document.fullscreenElement && video.requestFullscreen) {
        video.requestFullscreen().catch(function () {});
      }
    });
    video.addEventListener('ended', function () { post('videoEnded'); });
    var playing = video.play();
    if (playing && playing.catch) { playing.catch(function () {}); }
  }
  document.querySelectorAll('video').forEach(attach);
  new MutationObserver(function () {
    document.querySelectorAll('video').forEach(attach);
  }).observe(document, { childList: true, subtree: true });
})();)JS");
}

}  // namespace talvo
