/*
 * Joins the controller of a web page to the QML view that draws it: the controller's calls become
 * signals and properties, and the view's reports return through stored callbacks. Those callbacks
 * and the permission answers are queued on the event loop and dropped once the host is released.
 * One load is pending at a time, answered by whichever comes first: the console line of the
 * document script or the end of the load. At most one permission dialog is open, and capture
 * requests are denied without one.
 */
#include "ui/web_content_host.h"

#include <QMetaObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/web/youtube_content_screen.h"

namespace talvo {

WebContentHost::WebContentHost(QObject* parent) : QObject(parent) {}

WebContentHost::~WebContentHost() = default;

void WebContentHost::release() {
    // Nothing sets this back, so a released host stays silent: actions already queued check it
    // when they run, and new loads and scripts return at once.
    m_released = true;
    m_initialised = {};
    m_pendingLoad = {};
    m_messageHandler = {};
    m_rendererEnded = {};
    if (m_prompt) {
        // Closing answers deny; the answer no longer reaches the page.
        auto prompt = std::move(m_prompt);
        // The member is already empty here, so the host counts as having no dialog while this one
        // is dismissed; the dialog itself is destroyed at the end of the block.
        prompt->dismiss();
    }
}

QObject* WebContentHost::sharedProfile(QObject* view) const {
    // One profile serves all hosts. The pointer clears itself when the profile is deleted with its
    // engine, and the next call then makes a new one.
    static QPointer<QObject> shared;
    QQmlEngine* const engine = qmlEngine(view);
    if (shared || engine == nullptr) {
        return shared;
    }
    QQmlComponent component(engine);
    component.setData(QByteArrayLiteral("import QtWebEngine\n"
                                        "WebEngineProfile {\n"
                                        "    offTheRecord: true\n"
                                        "    httpCacheType: WebEngineProfile.MemoryHttpCache\n"
                                        "    persistentCookiesPolicy: "
                                        "WebEngineProfile.NoPersistentCookies\n"
                                        "}\n"),
                      QUrl());
    QObject* const made = component.create();
    if (made == nullptr) {
        qCWarning(lcPlayback) << "web profile failed:" << component.errorString();
        return nullptr;
    }
    // Goes with the engine, after the views.
    QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
    made->setParent(engine);
    shared = made;
    return shared;
}

QString WebContentHost::promptTitle() const {
    return m_prompt ? m_prompt->title() : QString();
}

QString WebContentHost::promptText() const {
    return m_prompt ? m_prompt->text() : QString();
}

void WebContentHost::later(std::function<void()> action) {
    // Having the host as context makes Qt discard the call if the host is destroyed first. The
    // release flag is read when the action runs, not when it is queued, so a release in between
    // still stops it.
    QMetaObject::invokeMethod(
        this,
        [this, action = std::move(action)] {
            if (!m_released) {
                ErrorGuard::run("web view", action);
            }
        },
        Qt::QueuedConnection);
}

// The answer is queued even when the view is ready, so the caller never gets it inside its own
// call. Before that it waits for reportViewReady, and a second call replaces the first one's
// callback.
void WebContentHost::initialise(Done done) {
    if (m_viewReady) {
        later([done = std::move(done)] {
            if (done) {
                done(true);
            }
        });
        return;
    }
    m_initialised = std::move(done);
}

void WebContentHost::reportViewReady() {
    m_viewReady = true;
    if (m_initialised) {
        // Taking the callback out of the member means a repeated ready report answers nothing.
        later([done = std::exchange(m_initialised, {})] { done(true); });
    }
}

QUrl WebContentHost::dataUrl(const QString& html) {
    // Base64 keeps characters of the HTML such as "#" and "%" from being read as part of the
    // address syntax.
    return QUrl(QStringLiteral("data:text/html;charset=utf-8;base64,") +
                QString::fromLatin1(html.toUtf8().toBase64()));
}

void WebContentHost::loadHtml(const QString& html, Done done) {
    load(dataUrl(html), std::move(done));
}

void WebContentHost::loadUrl(const QUrl& url, Done done) {
    load(url, std::move(done));
}

QString WebContentHost::documentScript() {
    // A message channel that already exists is kept. A "data:" document reports only its fragment,
    // since its address holds the whole page: the first one loaded ends its console line with
    // "#talvo-load-1". Other documents report their full address.
    return QStringLiteral(
               "(function () {"
               "window.chrome = window.chrome || {};"
               "window.chrome.webview = window.chrome.webview || { postMessage: "
               "function (m) { console.info('%1' + m); } };"
               "console.info('%2' + (location.protocol === 'data:' ? location.hash : "
               "location.href));"
               "})();")
        .arg(QLatin1String(YoutubeContentScreen::kConsoleMessagePrefix),
             QLatin1String(kDocumentShownPrefix));
}

void WebContentHost::load(const QUrl& url, Done done) {
    if (m_released) {
        return;
    }
    QUrl target = url;
    if (target.scheme() == QLatin1String("data")) {
        // A mark of its own, so that the report of its document is never taken for another's.
        target.setFragment(QStringLiteral("talvo-load-%1").arg(++m_loadCount));
    }
    // A new load replaces one still under way; the earlier report never comes.
    m_pendingUrl = target;
    m_pendingLoad = std::move(done);
    emit loadRequested(target);
}

void WebContentHost::answerPendingLoad(bool ok) {
    // The callback is taken out at once, before the queued answer runs, so a load reported both by
    // its document and by its end is answered once. Callers check that one is pending, as an empty
    // function must not be called here.
    later([done = std::exchange(m_pendingLoad, {}), ok] { done(ok); });
}

void WebContentHost::documentShown(const QString& mark) {
    if (!m_pendingLoad) {
        return;
    }
    if (m_pendingUrl.scheme() == QLatin1String("data")) {
        // The script's location.hash includes the "#" that QUrl::fragment() leaves out, so it is
        // added before comparing.
        if (mark != u'#' + m_pendingUrl.fragment()) {
            return;
        }
    } else {
        // A web address may be redirected: any web document answers the pending web load; the
        // loading page and an error page do not.
        const QString scheme = QUrl(mark).scheme();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            return;
        }
    }
    answerPendingLoad(true);
}

void WebContentHost::reportLoadEnded(const QUrl& url, bool ok) {
    if (!m_pendingLoad) {
        return;
    }
    // A load that ends before its document was reported (it failed, or the report did not come).
    // A "data:" page is recognised by its address; a web address may be redirected, so the end of
    // any web load answers the pending web load.
    const bool pendingIsData = m_pendingUrl.scheme() == QLatin1String("data");
    const bool endedIsData = url.scheme() == QLatin1String("data");
    // The view may report the address without its fragment, so the pending address is also
    // compared with its mark removed. If a fragment is present, it has to match.
    const bool samePage =
        url == m_pendingUrl ||
        (url.fragment().isEmpty() && url == m_pendingUrl.adjusted(QUrl::RemoveFragment));
    // A pending "data:" load accepts only its own page; a pending web load accepts any end except
    // that of a "data:" page, such as a page that was still loading before it.
    if (pendingIsData ? !samePage : endedIsData) {
        return;
    }
    answerPendingLoad(ok);
}

void WebContentHost::runScript(const QString& script) {
    if (!m_released) {
        emit scriptRequested(script);
    }
}

void WebContentHost::clearCache() {
    if (!m_released) {
        emit clearCacheRequested();
    }
}

void WebContentHost::setPageMessageHandler(std::function<void(const QString&)> handler) {
    m_messageHandler = std::move(handler);
}

void WebContentHost::reportConsoleMessage(const QString& message) {
    const QLatin1String shown(kDocumentShownPrefix);
    // Checked before the page message prefix and without needing a handler, so loads are answered
    // even if nobody listens to page messages.
    if (message.startsWith(shown)) {
        documentShown(message.mid(shown.size()));
        return;
    }
    const QLatin1String prefix(YoutubeContentScreen::kConsoleMessagePrefix);
    if (!m_messageHandler || !message.startsWith(prefix)) {
        return;
    }
    // The handler is looked up again when the action runs, because it may have been replaced or
    // cleared since the message was queued.
    later([this, text = message.mid(prefix.size())] {
        if (m_messageHandler) {
            m_messageHandler(text);
        }
    });
}

void WebContentHost::setRendererEndedHandler(std::function<void(RendererEnd, int)> handler) {
    m_rendererEnded = std::move(handler);
}

RendererEnd WebContentHost::rendererEndOf(int status) {
    switch (status) {
        case 0:
            return RendererEnd::Normal;
        case 2:
            return RendererEnd::Crashed;
        case 3:
            return RendererEnd::Killed;
        default:
            break;
    }
    return RendererEnd::Abnormal;
}

void WebContentHost::reportRendererEnded(int status, int exitCode) {
    later([this, end = rendererEndOf(status), exitCode] {
        if (m_rendererEnded) {
            m_rendererEnded(end, exitCode);
        }
    });
}

void WebContentHost::setState(const QString& state, const QString& errorText) {
    // The signal covers both properties and is sent only on a real change. Loading and page states
    // pass an empty text, which clears an earlier error.
    if (state != m_state || errorText != m_errorText) {
        m_state = state;
        m_errorText = errorText;
        emit stateChanged();
    }
}

void WebContentHost::showLoading() {
    setState(QStringLiteral("loading"), {});
}

void WebContentHost::showPage() {
    setState(QStringLiteral("page"), {});
}

void WebContentHost::showError(const QString& text) {
    setState(QStringLiteral("error"), text);
}

void WebContentHost::showNotice(const QString& text) {
    // A repeated notice is logged again, although the signal below is sent only when the text
    // changes.
    if (!text.isEmpty()) {
        qCInfo(lcPlayback).noquote() << "notice:" << text;
    }
    if (text != m_notice) {
        m_notice = text;
        emit noticeChanged();
    }
}

void WebContentHost::hideNotice() {
    showNotice({});
}

QString WebContentHost::featureName(int feature) {
    // The position in this table is the feature number, so moving or inserting an entry would
    // rename others: 3 gives "Geolocation", 7 and above give "Unknown".
    static const char* const names[] = {
        "MediaAudioCapture",   "MediaVideoCapture",        "MediaAudioVideoCapture", "Geolocation",
        "DesktopVideoCapture", "DesktopAudioVideoCapture", "Notifications"};
    if (feature < 0 || feature >= static_cast<int>(std::size(names))) {
        return QStringLiteral("Unknown");
    }
    return QString::fromLatin1(names[feature]);
}

// Decided by the end of the name, so editing the table can change what is refused. Features 0 and
// 5 end in "Capture"; 3, 6 and unknown numbers do not and go on to the dialog.
bool WebContentHost::isCaptureFeature(int feature) {
    const QString name = featureName(feature);
    return name.endsWith(QLatin1String("Capture"));
}

void WebContentHost::reportRefused(const QString& what) {
    if (!m_refusedLogged.contains(what)) {
        m_refusedLogged.insert(what);
        qCInfo(lcPlayback).noquote() << "web page asked for" << what
                                     << "- refused, nobody is at the screen (logged once per "
                                        "showing)";
    }
}

void WebContentHost::requestPermission(const QUrl& origin, int feature) {
    // Queued, so the view gets the refusal after its request has returned; on a released host no
    // answer is emitted at all.
    const auto deny = [this, origin, feature] {
        later([this, origin, feature] { emit permissionAnswered(origin, feature, false); });
    };
    if (isCaptureFeature(feature)) {
        reportRefused(featureName(feature));
        deny();
        return;
    }
    // One dialog at a time; without a dialog for this screen, nothing is granted.
    if (m_released || !m_promptMaker || m_prompt) {
        deny();
        return;
    }
    // Because the answer is handled later, even one given while the maker is still running finds
    // m_prompt assigned.
    m_prompt =
        m_promptMaker(featureName(feature), [this, origin, feature](PermissionAnswer answer) {
            const bool granted = answer == PermissionAnswer::Allow;
            // The dialog is closed once it has answered; the prompt goes from the event loop, since
            // this runs inside it.
            later([this, origin, feature, granted] {
                // Cleared before the signals, so a listener reads the dialog as closed and a new
                // request made in response can open its own.
                m_prompt.reset();
                emit promptChanged();
                emit permissionAnswered(origin, feature, granted);
            });
        });
    emit promptChanged();
}

void WebContentHost::answerPrompt(bool allow) {
    // The prompt object remains until the queued answer clears it, so its open state is checked to
    // keep a second press in that gap from answering again.
    if (m_prompt && m_prompt->isOpen()) {
        if (allow) {
            m_prompt->allow();
        } else {
            m_prompt->deny();
        }
        emit promptChanged();
    }
}

}  // namespace talvo
