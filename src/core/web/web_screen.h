#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/timer_factory.h"
#include "core/store/content_model.h"
#include "core/web/web_view_port.h"

namespace talvo {

// What the web-based screens share: the view, the timers, the notice bar, the state drawn
// (loading, page, error) and the end of the item, which happens once. After dispose() (or
// destruction) no report of the view or the network reaches the screen and nothing ends.
//
// A page whose renderer process ends (the system's out-of-memory killer on a small board, a
// crash) is gone: the item ends at once, with one line logged that gives the reason, so that the
// partition goes on with its next item (and a new view) instead of an empty or frozen page.
class WebScreen {
  public:
    static constexpr std::chrono::seconds kNoticeTime{4};

    virtual ~WebScreen();
    WebScreen(const WebScreen&) = delete;
    WebScreen& operator=(const WebScreen&) = delete;

    // The screen leaves the display: timers stop, the item never ends.
    void dispose();

    bool isDisposed() const { return m_disposed; }
    bool isLoading() const { return m_isLoading; }
    bool hasError() const { return m_hasError; }
    bool hasEnded() const { return m_ended; }

  protected:
    // Throws std::invalid_argument when the view or the timers are missing.
    WebScreen(std::shared_ptr<WebViewPort> view, TimerFactory* timers);

    WebViewPort& view() { return *m_view; }
    TimerFactory& timers() { return *m_timers; }

    // Wraps a report so that it runs, under the error guard, only while the screen exists and
    // is shown.
    template <class F>
    auto whileShown(F action) {
        return [alive = std::weak_ptr<bool>(m_alive), this,
                action = std::move(action)](auto&&... args) {
            if (alive.expired() || m_disposed) {
                return;
            }
            ErrorGuard::run("web screen", [&] { action(args...); });
        };
    }
    // The same while the screen exists, shown or not.
    template <class F>
    auto whileAlive(F action) {
        return [alive = std::weak_ptr<bool>(m_alive), action = std::move(action)](auto&&... args) {
            if (alive.expired()) {
                return;
            }
            ErrorGuard::run("web screen", [&] { action(args...); });
        };
    }

    // Shows `text` in the notice bar for four seconds.
    void showNotice(const QString& text);
    // The page is on display.
    void showPage();
    // A step failed: the notice (if any), the error text, and the item ends after `endAfter`
    // (no end when zero).
    void fail(const QString& notice, const QString& errorText, std::chrono::seconds endAfter);
    // Ends the item after `delay`, replacing an earlier pending end.
    void endAfter(std::chrono::seconds delay);
    // Ends the item now, once.
    void end();
    // What ending means for this screen (calling its completion).
    virtual void ended() {}
    // The content id of the item shown, for the log.
    virtual QString itemId() const = 0;
    // The view's renderer ended while the screen is shown: unless the item has ended already,
    // logs it and ends the item now.
    virtual void rendererEnded(RendererEnd how, int exitCode);
    // The log line of a renderer's end; `outcome` tells what became of the item.
    static QString rendererEndedText(RendererEnd how, int exitCode, const QString& itemId,
                                     const char* outcome);

  private:
    std::shared_ptr<WebViewPort> m_view;
    TimerFactory* m_timers = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TimerPtr m_noticeTimer;
    TimerPtr m_endTimer;
    bool m_disposed = false;
    bool m_isLoading = true;
    bool m_hasError = false;
    bool m_ended = false;
};

// A web screen that shows one row for its display time (template and web page items), counted
// from the moment the view has taken the page (its document shows), whatever its resources do
// after. A failed step shows its notice and the error text, and the item still ends after its
// display time; a view, fetch or page that never gets that far ends the item after its display
// time from the start. The end calls `onComplete` with the display time.
class TimedWebScreen : public WebScreen {
  public:
    static constexpr char kErrorText[] = "Error loading content";

    std::chrono::seconds displayTime() const { return m_displayTime; }

  protected:
    // Throws std::invalid_argument when the view or the timers are missing.
    TimedWebScreen(ContentModel content, std::function<void(std::chrono::seconds)> onComplete,
                   std::shared_ptr<WebViewPort> view, TimerFactory* timers);

    const ContentModel& content() const { return m_content; }
    QString itemId() const override { return m_content.contentId; }
    // True once, on the first start of a screen still shown; the item then ends after its display
    // time unless the page shows or a step fails before.
    bool beginStart();
    void failStep(const char* notice);

  private:
    void ended() override;

    ContentModel m_content;
    std::function<void(std::chrono::seconds)> m_onComplete;
    std::chrono::seconds m_displayTime;
    bool m_started = false;
};

}  // namespace talvo
