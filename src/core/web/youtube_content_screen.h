#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "core/store/content_model.h"
#include "core/web/web_screen.h"

namespace talvo {

// A "YOUTUBE" item: loads the row's address, runs the video script (muted, playing, restarted
// on pause, full screen when allowed, "videoEnded" posted to the host) and ends once at the first
// of the display timer and the page's "videoEnded". A view that never reports itself initialised
// or never takes the address stays on its progress indicator and the item ends after its display
// time.
class YoutubeContentScreen final : public WebScreen {
  public:
    static constexpr char kVideoEnded[] = "videoEnded";
    // Views without a native message channel read page messages from the console: a console
    // message that starts with this prefix carries one page message.
    static constexpr char kConsoleMessagePrefix[] = "talvo-host-message:";

    // Throws std::invalid_argument when the view or the timers are missing.
    YoutubeContentScreen(QList<ContentModel> contentList, int currentIndex,
                         std::function<void()> onComplete, std::shared_ptr<WebViewPort> view,
                         TimerFactory* timers);

    void start();
    // The user goes back while the screen is shown: the web view's cache is cleared first.
    void goingBack();
    std::chrono::seconds displayTime() const { return m_displayTime; }

    // The script run in the page once its document shows (while it may still be loading): it
    // takes the videos there and those that come later.
    static QString videoScript();

  private:
    void onPageMessage(const QString& message);
    void ended() override;
    QString itemId() const override { return m_row.contentId; }

    ContentModel m_row;
    std::function<void()> m_onComplete;
    std::chrono::seconds m_displayTime;
    bool m_started = false;
};

}  // namespace talvo
