/*
 * Fetches a page and then its script and loads the two as one document, with the stored copy
 * standing in for whatever did not arrive. fetchScript() runs whatever the page request gave,
 * because keepIfGood() reports a failure as an empty string and show() reads the store for each
 * empty text. The view is not initialised until both texts are at hand. Failures finish in
 * showPage() rather than an error text. m_document keeps what was given to the view, so that
 * rendererEnded() can load it again.
 */
#include "core/web/widget_content_screen.h"

#include <stdexcept>
#include <utility>

#include "core/runtime/logging.h"

namespace talvo {

WidgetContentScreen::WidgetContentScreen(WidgetKind kind, ContentModel content,
                                         std::shared_ptr<WebViewPort> view,
                                         std::shared_ptr<PageGetter> getter,
                                         std::shared_ptr<TextStore> store, TimerFactory* timers)
    : WebScreen(std::move(view), timers),
      m_kind(kind),
      m_content(std::move(content)),
      m_getter(std::move(getter)),
      m_store(std::move(store)),
      m_timers(timers) {
    if (!m_getter || !m_store) {
        throw std::invalid_argument("widget screen needs a page getter and a store");
    }
}

// Answers reach the weather and RSS screens as long as they exist, so that their copies are
// kept; the clock stops at disposal.
template <class F>
auto WidgetContentScreen::whileFetching(F action) {
    // The return type is deduced from this body, so the definition must stay above fetchPage() and
    // fetchScript(). Disposal is checked when the answer arrives, not when the request is made.
    return whileAlive([this, action = std::move(action)](const PageAnswer& answer) {
        if (isDisposed() && m_kind == WidgetKind::Clock) {
            return;
        }
        action(answer);
    });
}

void WidgetContentScreen::start() {
    if (m_started || isDisposed()) {
        return;
    }
    m_started = true;
    view().showLoading();
    fetchPage();
}

void WidgetContentScreen::fetchPage() {
    m_getter->get(QUrl(m_content.htmlUrl), whileFetching([this](const PageAnswer& answer) {
                      fetchScript(keepIfGood(answer, WidgetPage::pageKey(m_kind)));
                  }));
}

void WidgetContentScreen::fetchScript(const QString& fetchedPage) {
    m_getter->get(QUrl(m_content.scriptUrl),
                  whileFetching([this, fetchedPage](const PageAnswer& answer) {
                      show(fetchedPage, keepIfGood(answer, WidgetPage::scriptKey(m_kind)));
                  }));
}

QString WidgetContentScreen::keepIfGood(const PageAnswer& answer, const QString& key) {
    const std::optional<QString> text = answer.utf8Text();
    if (!text) {
        // A failed request passes without a log line; only a good answer whose text cannot be
        // decoded is logged.
        if (answer.isOk()) {
            qCWarning(lcPlayback) << "Widget answer is not UTF-8; keeping the stored copy of"
                                  << key;
        }
        return {};
    }
    // An empty body would wipe the last good copy and show nothing: keep the copy instead.
    if (!text->isEmpty()) {
        // The script is stored before its placeholders are filled, so a stored copy still takes
        // the row's current values.
        m_store->setText(key, *text);
    }
    return *text;
}

void WidgetContentScreen::show(const QString& fetchedPage, const QString& fetchedScript) {
    if (isDisposed()) {
        return;
    }
    // Each text falls back by itself: a new page with a failed script request is joined to the
    // stored script, so the two may come from different runs.
    const QString page =
        fetchedPage.isEmpty() ? m_store->text(WidgetPage::pageKey(m_kind)) : fetchedPage;
    const QString script =
        fetchedScript.isEmpty() ? m_store->text(WidgetPage::scriptKey(m_kind)) : fetchedScript;
    const QString notice = WidgetPage::noticeFor(page.isEmpty(), script.isEmpty());
    if (!notice.isEmpty()) {
        showNotice(notice);
        // Also ends the loading state, which would otherwise stay on under the notice.
        showPage();  // the web view stays empty
        return;
    }
    const QString document =
        WidgetPage::compose(page, WidgetPage::fillScript(m_kind, script, m_content));
    // A failure of the web view is caught here: the fetch has ended and the view stays empty.
    view().initialise(whileShown([this, document](bool ok) {
        if (!ok) {
            qCWarning(lcPlayback) << "Widget web view did not initialise";
            showPage();
            return;
        }
        view().refusePopups();
        // Set before the load, so a renderer that ends during it already has a document to be
        // given again.
        m_document = document;
        view().loadHtml(document, whileShown([this](bool loaded) {
                            if (!loaded) {
                                qCWarning(lcPlayback) << "Widget page did not load";
                            }
                            showPage();
                        }));
    }));
}

void WidgetContentScreen::rendererEnded(RendererEnd how, int exitCode) {
    qCWarning(lcPlayback).noquote() << rendererEndedText(how, exitCode, itemId(), "shown again");
    if (m_document.isEmpty()) {
        return;  // nothing was shown yet: the load under way shows it
    }
    // dispose() does not touch this timer, so whileShown is what stops a reload after it. A second
    // end within the second replaces the timer, which leaves one reload instead of two.
    m_reloadTimer =
        m_timers->singleShot(kReloadDelay, whileShown([this] { view().loadHtml(m_document, {}); }));
}

std::unique_ptr<PermissionPrompt> WidgetContentScreen::permissionPrompt(
    const QString& permissionKind, std::function<void(PermissionAnswer)> answer) {
    return std::make_unique<PermissionPrompt>(permissionKind, m_kind == WidgetKind::Clock, m_timers,
                                              std::move(answer));
}

}  // namespace talvo
