#pragma once

#include <QString>
#include <chrono>
#include <memory>

#include "core/store/content_model.h"
#include "core/web/page_getter.h"
#include "core/web/permission_prompt.h"
#include "core/web/text_store.h"
#include "core/web/web_screen.h"
#include "core/web/widget_page.h"

namespace talvo {

// A weather, clock or RSS item: fetches the page and then the script, keeps the last good copy of
// each, falls back to it when a fetch fails, writes the row's values into the script and shows
// the document. It has no display time and never ends by itself.
//
// Its page's renderer ending does not end it (nothing would come after it): the document is loaded
// again after kReloadDelay, with one line logged.
//
// After dispose() the weather and RSS fetches still keep the copies they receive but load
// nothing; the clock's fetch stops before its next request and before it loads.
class WidgetContentScreen final : public WebScreen {
  public:
    // A renderer that dies at once again is not restarted in a tight loop.
    static constexpr std::chrono::seconds kReloadDelay{1};

    // Throws std::invalid_argument when the view, the getter, the store or the timers are missing.
    WidgetContentScreen(WidgetKind kind, ContentModel content, std::shared_ptr<WebViewPort> view,
                        std::shared_ptr<PageGetter> getter, std::shared_ptr<TextStore> store,
                        TimerFactory* timers);

    void start();
    WidgetKind kind() const { return m_kind; }

    // The page asks for a permission: the dialog to show, which answers through `answer` once
    // (deny after 30 seconds without a person).
    std::unique_ptr<PermissionPrompt> permissionPrompt(
        const QString& permissionKind, std::function<void(PermissionAnswer)> answer);

  private:
    template <class F>
    auto whileFetching(F action);
    void fetchPage();
    void fetchScript(const QString& fetchedPage);
    void show(const QString& fetchedPage, const QString& fetchedScript);
    // The text of a good answer, kept under `key`; "" otherwise.
    QString keepIfGood(const PageAnswer& answer, const QString& key);
    QString itemId() const override { return m_content.contentId; }
    void rendererEnded(RendererEnd how, int exitCode) override;

    WidgetKind m_kind;
    ContentModel m_content;
    std::shared_ptr<PageGetter> m_getter;
    std::shared_ptr<TextStore> m_store;
    TimerFactory* m_timers;
    // The document given to the view; "" until then.
    QString m_document;
    TimerPtr m_reloadTimer;
    bool m_started = false;
};

}  // namespace talvo
