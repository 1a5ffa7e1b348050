#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace talvo {

// How the process that renders a page ended, as the web engine reports it.
enum class RendererEnd { Normal, Abnormal, Crashed, Killed };

// "normal", "abnormal", "crashed" or "killed".
inline QString rendererEndName(RendererEnd end) {
    switch (end) {
        case RendererEnd::Normal:
            return QStringLiteral("normal");
        case RendererEnd::Abnormal:
            return QStringLiteral("abnormal");
        case RendererEnd::Crashed:
            return QStringLiteral("crashed");
        case RendererEnd::Killed:
            break;
    }
    return QStringLiteral("killed");
}

// What a web-based screen asks of its embedded web view and of the drawing around it. The view
// implements it; the screen's controller decides. A `Done` report is called at most once, on the
// main thread, after the call has returned; an empty `Done` wants no report.
class WebViewPort {
  public:
    using Done = std::function<void(bool ok)>;

    virtual ~WebViewPort() = default;

    // Web view.
    virtual void initialise(Done done) = 0;
    virtual void refusePopups() = 0;
    // Loads `html` as a "data:" address (media type "text/html", character set "utf-8");
    // `done` tells whether the view has taken it: true once the document is being shown (the
    // navigation is committed), not when every resource of the page has loaded; false when the
    // load failed before.
    virtual void loadHtml(const QString& html, Done done) = 0;
    virtual void loadUrl(const QUrl& url, Done done) = 0;
    virtual void runScript(const QString& script) = 0;
    virtual void clearCache() = 0;
    // Messages that the page posts to the host (for example "videoEnded").
    virtual void setPageMessageHandler(std::function<void(const QString& message)> handler) = 0;
    // The process that renders the view's page ended (the system's out-of-memory killer, a
    // crash): the page is gone from the view. Reported from the event loop, once for each end.
    virtual void setRendererEndedHandler(
        std::function<void(RendererEnd end, int exitCode)> handler) = 0;

    // Drawing: a progress indicator, the web view, or a centred error text.
    virtual void showLoading() = 0;
    virtual void showPage() = 0;
    virtual void showError(const QString& text) = 0;
    // The notice bar at the bottom of the screen.
    virtual void showNotice(const QString& text) = 0;
    virtual void hideNotice() = 0;
};

}  // namespace talvo
