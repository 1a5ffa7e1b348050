#include "core/web/template_html_url_content_screen.h"

#include <stdexcept>
#include <utility>

#include "core/web/template_document.h"
#include "core/web/web_display_time.h"

namespace talvo {

TemplateHtmlUrlContentScreen::TemplateHtmlUrlContentScreen(
    ContentModel content, std::function<void(std::chrono::seconds)> onComplete,
    std::shared_ptr<WebViewPort> view, std::shared_ptr<PageGetter> getter, TimerFactory* timers)
    : WebScreen(std::move(view), timers),
      m_content(std::move(content)),
      m_onComplete(std::move(onComplete)),
      m_getter(std::move(getter)),
      m_displayTime(WebDisplayTime::templateOrWebPage(m_content.duration)) {
    if (!m_getter) {
        throw std::invalid_argument("template screen needs a page getter");
    }
}

void TemplateHtmlUrlContentScreen::start() {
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
    m_getter->get(QUrl(m_content.htmlUrl), whileShown([this](const PageAnswer& answer) {
                      if (!answer.answered) {
                          failStep(kHtmlFetchFailed);
                          return;
                      }
                      // Malformed UTF-8 counts as a missing page.
                      fetchScript(answer.utf8Text().value_or(QString()));
                  }));
}

void TemplateHtmlUrlContentScreen::fetchScript(const QString& page) {
    m_getter->get(QUrl(m_content.scriptUrl), whileShown([this, page](const PageAnswer& answer) {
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
    if (page.isEmpty() || script.isEmpty()) {
        failStep(kIncomplete);
        return;
    }
    const QString filled =
        TemplateDocument::fillScript(script, m_content.templateContent, m_content.htmlStyle);
    view().loadHtml(TemplateDocument::compose(page, filled), whileShown([this](bool ok) {
                        if (!ok) {
                            failStep(kLoadFailed);
                            return;
                        }
                        showPage();
                        endAfter(m_displayTime);
                    }));
}

void TemplateHtmlUrlContentScreen::failStep(const char* notice) {
    fail(QString::fromLatin1(notice), QString::fromLatin1(kErrorText), m_displayTime);
}

void TemplateHtmlUrlContentScreen::ended() {
    if (m_onComplete) {
        m_onComplete(m_displayTime);
    }
}

}  // namespace talvo
