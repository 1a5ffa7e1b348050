#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "core/web/permission_prompt.h"
#include "core/web/web_view_port.h"

namespace talvo {

// The web view of one web showing (template, web page, YouTube, clock, weather, RSS), as QML
// draws it. The screen's controller in the core calls the port; QML's WebContentView carries the
// calls out to its WebEngineView and reports back. Reports reach the controller from the event
// loop, never from inside a QML handler, and none after release().
//
// A load is answered once its document is being shown (the script that the view runs at each
// document's creation reports it), not when the page has finished loading: a page with one
// resource that never arrives still shows, and its display time runs.
//
// Nobody is at an unattended screen: what a page asks of a person (JavaScript dialogs, log-ins,
// certificate choices, file and colour pickers) is answered as cancelled by the view, and camera,
// microphone and screen capture are refused outright. Each kind is logged once per showing.
class WebContentHost : public QObject, public WebViewPort {
    Q_OBJECT
    // "loading", "page" or "error".
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    // The notice bar's text; "" when hidden.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // The permission dialog.
    Q_PROPERTY(bool promptOpen READ promptOpen NOTIFY promptChanged)
    Q_PROPERTY(QString promptTitle READ promptTitle NOTIFY promptChanged)
    Q_PROPERTY(QString promptText READ promptText NOTIFY promptChanged)

  public:
    // Makes the dialog for a permission kind, answering through the given operation once.
    using PromptMaker = std::function<std::unique_ptr<PermissionPrompt>(
        const QString& kind, std::function<void(PermissionAnswer)> answer)>;

    explicit WebContentHost(QObject* parent = nullptr);
    ~WebContentHost() override;

    // Without a maker every permission is denied at once.
    void setPromptMaker(PromptMaker maker) { m_promptMaker = std::move(maker); }
    // The showing is over: pending reports are dropped and the view stops asking.
    void release();

    QString state() const { return m_state; }
    QString errorText() const { return m_errorText; }
    QString notice() const { return m_notice; }
    bool promptOpen() const { return m_prompt != nullptr && m_prompt->isOpen(); }
    QString promptTitle() const;
    QString promptText() const;
    // The profile every web view uses, made in the view's QML engine on first use: off the
    // record, so pages keep nothing on disk (memory cache, no stored cookies, page storage in
    // memory only). Made from QML so the player loads the web engine only with its first view.
    Q_INVOKABLE QObject* sharedProfile(QObject* view) const;

    // WebViewPort.
    void initialise(Done done) override;
    void refusePopups() override {}  // the view never opens a window
    void loadHtml(const QString& html, Done done) override;
    void loadUrl(const QUrl& url, Done done) override;
    void runScript(const QString& script) override;
    void clearCache() override;
    void setPageMessageHandler(std::function<void(const QString&)> handler) override;
    void setRendererEndedHandler(std::function<void(RendererEnd, int)> handler) override;
    void showLoading() override;
    void showPage() override;
    void showError(const QString& text) override;
    void showNotice(const QString& text) override;
    void hideNotice() override;

    // The script the view runs when each of its documents is created (main frame only): it reports
    // the document to the host, and gives pages written for a host message channel one that
    // reaches the host through the console.
    Q_INVOKABLE static QString documentScript();

    // Reports of the view.
    Q_INVOKABLE void reportViewReady();
    // A load reached its end (`ok`: it succeeded).
    Q_INVOKABLE void reportLoadEnded(const QUrl& url, bool ok);
    Q_INVOKABLE void reportConsoleMessage(const QString& message);
    // The view's render process ended (`status`: the web view's termination status).
    Q_INVOKABLE void reportRendererEnded(int status, int exitCode);
    // The page asks for a permission (`feature`: the web view's feature number).
    Q_INVOKABLE void requestPermission(const QUrl& origin, int feature);
    Q_INVOKABLE void answerPrompt(bool allow);
    // The view answered something the page asked of a person as cancelled (`what`: "alert",
    // "log-in", ...); logged once per kind and showing.
    Q_INVOKABLE void reportRefused(const QString& what);

    // The name of a web view permission feature, as the dialog shows it.
    static QString featureName(int feature);
    // The end of a render process by the web view's termination status (normal, abnormal,
    // crashed, killed); an unknown status counts as abnormal.
    static RendererEnd rendererEndOf(int status);
    // Camera, microphone and screen capture: never granted, not even asked.
    static bool isCaptureFeature(int feature);
    // The "data:" address of an HTML text.
    static QUrl dataUrl(const QString& html);
    // Console messages of the document script start with this, followed by the document's
    // load mark (the fragment of a "data:" address) or its address.
    static constexpr char kDocumentShownPrefix[] = "talvo-document-shown:";

  signals:
    void stateChanged();
    void noticeChanged();
    void promptChanged();
    // To the view.
    void loadRequested(const QUrl& url);
    void scriptRequested(const QString& script);
    void clearCacheRequested();
    void permissionAnswered(const QUrl& origin, int feature, bool granted);

  private:
    void setState(const QString& state, const QString& errorText);
    void load(const QUrl& url, Done done);
    // The document of `mark` (a "data:" page's fragment, or a web address) is being shown.
    void documentShown(const QString& mark);
    void answerPendingLoad(bool ok);
    // Runs `action` from the event loop while the host is not released.
    void later(std::function<void()> action);

    QString m_state = QStringLiteral("loading");
    QString m_errorText;
    QString m_notice;
    bool m_released = false;
    bool m_viewReady = false;
    Done m_initialised;
    QUrl m_pendingUrl;
    Done m_pendingLoad;
    quint64 m_loadCount = 0;
    QSet<QString> m_refusedLogged;
    std::function<void(const QString&)> m_messageHandler;
    std::function<void(RendererEnd, int)> m_rendererEnded;
    PromptMaker m_promptMaker;
    std::unique_ptr<PermissionPrompt> m_prompt;
};

}  // namespace talvo
