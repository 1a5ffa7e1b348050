/*
 * Runs a chain of asynchronous steps, each started from the report of the one before: prepare the
 * view, load an empty document, fetch the page, fetch the script, then compose and load the
 * result. The page text travels in a lambda's capture, so no intermediate text is held in a
 * member. Reports are wrapped in whileShown, so disposal breaks the chain at the next one. A
 * failed step goes to failStep and returns, which stops the chain there.
 */
#include "core/web/template_html_url_content_screen.h"

#include <stdexcept>
#include <utility>

#include "core/web/template_document.h"

namespace talvo {

TemplateHtmlUrlContentScreen::TemplateHtmlUrlContentScreen(
    ContentModel content, std::function<void(std::chrono::seconds)> onComplete,
    std::shared_ptr<WebViewPort> view, std::shared_ptr<PageGetter> getter, TimerFactory* timers)
    : TimedWebScreen(std::move(content), std::move(onComplete), std::move(view), timers),
      m_getter(std::move(getter)) {
    if (!m_getter) {
        throw std::invalid_argument("template screen needs a page getter");
    }
}

void TemplateHtmlUrlContentScreen::start() {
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
        view().loadHtml(QString(), whileShown([this](bool loaded) {
                            if (!loaded) {
                                failStep(kInitFailed);
                                return;
                            }
                            fetchPage();
                        }));
    }));
}

void TemplateHtmlUrlContentScreen::fetchPage() {
    m_getter->get(QUrl(content().htmlUrl), whileShown([this](const PageAnswer& answer) {
                      if (!answer.answered) {
                          failStep(kHtmlFetchFailed);
                          return;
                      }
                      // Malformed UTF-8 counts as a missing page.
                      fetchScript(answer.utf8Text().value_or(QString()));
                  }));
}

void TemplateHtmlUrlContentScreen::fetchScript(const QString& page) {
    // `page` is captured by value: the caller's string is a temporary that is gone by the time the
    // answer comes.
    m_getter->get(QUrl(content().scriptUrl), whileShown([this, page](const PageAnswer& answer) {
                      if (!answer.answered) {
                          failStep(kJsFetchFailed);
                          return;
                      }
                      showDocument(page, answer.declaredText());
                  }));
}

void TemplateHtmlUrlContentScreen::showDocument(const QString& rawPage, const QString& rawScript) {
    const QString page = TemplateDocument::repairRupee(rawPage);
    const QString script = TemplateDocument::repairRupee(rawScript);
    // A malformed page arrives here as an empty string, so the script is still fetched before the
    // item fails.
    if (page.isEmpty() || script.isEmpty()) {
        failStep(kIncomplete);
        return;
    }
    const QString filled =
        TemplateDocument::fillScript(script, content().templateContent, content().htmlStyle);
    view().loadHtml(TemplateDocument::compose(page, filled), whileShown([this](bool ok) {
                        if (!ok) {
                            failStep(kLoadFailed);
                            return;
                        }
                        showPage();
                        // Replaces the end that beginStart() armed. With a display time of 10
                        // seconds and a page shown after 4, the item ends at 14, not at 10.
                        endAfter(displayTime());
                    }));
}

}  // namespace talvo
