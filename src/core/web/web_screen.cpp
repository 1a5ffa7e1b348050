/*
 * Takes an item from loading to its single end, using a few flags and two timers. Timeouts and a
 * dead renderer come to end(), which marks the item as ended, cancels the pending end and calls
 * the subclass's ended() hook; a failure gets there through endAfter(). Disposal is one-way and
 * blocks notices, failures and ends. TimedWebScreen adds the row, its display time and the
 * completion callback.
 */
#include "core/web/web_screen.h"

#include "core/runtime/logging.h"
#include "core/web/web_display_time.h"

#include <stdexcept>

namespace talvo {

WebScreen::WebScreen(std::shared_ptr<WebViewPort> view, TimerFactory* timers)
    : m_view(std::move(view)), m_timers(timers) {
    if (!m_view || m_timers == nullptr) {
        throw std::invalid_argument("web screen needs a view and timers");
    }
    // The view is shared and may outlive this screen; the wrapper's weak reference turns a late
    // report into nothing.
    m_view->setRendererEndedHandler(
        whileShown([this](RendererEnd how, int exitCode) { rendererEnded(how, exitCode); }));
}

WebScreen::~WebScreen() = default;

void WebScreen::dispose() {
    m_disposed = true;
    m_endTimer.reset();
    m_noticeTimer.reset();
}

void WebScreen::showNotice(const QString& text) {
    if (m_disposed) {
        return;
    }
    m_view->showNotice(text);
    // The action captures `this` without a guard, so it relies on this handle being dropped in
    // dispose() and with the screen. A second notice replaces the handle and gets its own four
    // seconds.
    m_noticeTimer = m_timers->singleShot(kNoticeTime, [this] { m_view->hideNotice(); });
}

void WebScreen::showPage() {
    m_isLoading = false;
    m_view->showPage();
}

void WebScreen::fail(const QString& notice, const QString& errorText,
                     std::chrono::seconds endAfterTime) {
    // Only the first failure counts; a later one would arm the end timer again and push the end
    // back.
    if (m_disposed || m_hasError) {
        return;
    }
    m_hasError = true;
    m_isLoading = false;
    if (!notice.isEmpty()) {
        showNotice(notice);
    }
    m_view->showError(errorText);
    // Zero arms nothing, but it does not cancel an end that is already pending.
    if (endAfterTime.count() > 0) {
        endAfter(endAfterTime);
    }
}

void WebScreen::endAfter(std::chrono::seconds delay) {
    if (m_disposed || m_ended) {
        return;
    }
    m_endTimer = m_timers->singleShot(delay, [this] { end(); });
}

void WebScreen::end() {
    if (m_disposed || m_ended) {
        return;
    }
    // Set before ended(), so a completion that calls back into end() does nothing.
    m_ended = true;
    // Not destroyed here: this may run inside the timer's own action.
    if (m_endTimer) {
        m_endTimer->cancel();
    }
    // Last: the completion may destroy this screen.
    ended();
}

QString WebScreen::rendererEndedText(RendererEnd how, int exitCode, const QString& itemId,
                                     const char* outcome) {
    // The multi-argument arg() fills all markers in one pass, so a "%4" inside an item id stays as
    // text.
    return QStringLiteral("web page renderer ended (%1, exit code %2): item %3 %4")
        .arg(rendererEndName(how), QString::number(exitCode), itemId, QLatin1String(outcome));
}

void WebScreen::rendererEnded(RendererEnd how, int exitCode) {
    if (m_disposed || m_ended) {
        return;
    }
    qCWarning(lcPlayback).noquote() << rendererEndedText(how, exitCode, itemId(), "ended early");
    end();
}

// The display time reads m_content, since `content` has been moved from by then; m_content must
// stay declared before m_displayTime.
TimedWebScreen::TimedWebScreen(ContentModel content,
                               std::function<void(std::chrono::seconds)> onComplete,
                               std::shared_ptr<WebViewPort> view, TimerFactory* timers)
    : WebScreen(std::move(view), timers),
      m_content(std::move(content)),
      m_onComplete(std::move(onComplete)),
      m_displayTime(WebDisplayTime::templateOrWebPage(m_content.duration)) {}

bool TimedWebScreen::beginStart() {
    if (m_started || isDisposed()) {
        return false;
    }
    m_started = true;
    // Until the page shows, this ends an item whose view, fetch or page never gets that far.
    endAfter(m_displayTime);
    return true;
}

void TimedWebScreen::failStep(const char* notice) {
    fail(QString::fromLatin1(notice), QString::fromLatin1(kErrorText), m_displayTime);
}

void TimedWebScreen::ended() {
    if (m_onComplete) {
        m_onComplete(m_displayTime);
    }
}

}  // namespace talvo
