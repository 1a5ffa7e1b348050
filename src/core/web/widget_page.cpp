#include "core/web/widget_page.h"

#include "core/settings/prefs_keys.h"

namespace talvo {

QList<std::pair<QString, QString>> WidgetPage::placeholders(WidgetKind kind,
                                                            const ContentModel& row) {
    switch (kind) {
        case WidgetKind::Weather:
            return {{QStringLiteral("latitude"), row.latitude},
                    {QStringLiteral("longitude"), row.longitude},
                    {QStringLiteral("temperature"), row.temperature},
                    {QStringLiteral("background_color"), row.backgroundColor},
                    {QStringLiteral("text_color"), row.textColor}};
        case WidgetKind::Clock:
            return {{QStringLiteral("latitude"), row.latitude},
                    {QStringLiteral("longitude"), row.longitude},
                    {QStringLiteral("background_color"), row.backgroundColor},
                    {QStringLiteral("text_color"), row.textColor}};
        case WidgetKind::Rss:
            return {{QStringLiteral("duration"), row.duration},
                    {QStringLiteral("rss_display_type"), row.rssDisplayType},
                    {QStringLiteral("rss_feed_url"), row.rssFeedUrl}};
    }
    return {};
}

QString WidgetPage::pageKey(WidgetKind kind) {
    switch (kind) {
        case WidgetKind::Weather:
            return QString::fromLatin1(prefs::kHtmlWeather);
        case WidgetKind::Clock:
            return QString::fromLatin1(prefs::kHtmlClock);
        case WidgetKind::Rss:
            return QString::fromLatin1(prefs::kHtmlRss);
    }
    return {};
}

QString WidgetPage::scriptKey(WidgetKind kind) {
    switch (kind) {
        case WidgetKind::Weather:
            return QString::fromLatin1(prefs::kJsWeather);
        case WidgetKind::Clock:
            return QString::fromLatin1(prefs::kJsClock);
        case WidgetKind::Rss:
            return QString::fromLatin1(prefs::kJsRss);
    }
    return {};
}

QString WidgetPage::fillScript(WidgetKind kind, const QString& script, const ContentModel& row) {
    QString filled = script;
    for (const auto& [placeholder, value] : placeholders(kind, row)) {
        filled.replace(placeholder, value);
    }
    return filled;
}

QString WidgetPage::noticeFor(bool pageEmpty, bool scriptEmpty) {
    if (pageEmpty && scriptEmpty) {
        return QString::fromLatin1(kBothMissing);
    }
    if (pageEmpty) {
        return QString::fromLatin1(kPageMissing);
    }
    if (scriptEmpty) {
        return QString::fromLatin1(kScriptMissing);
    }
    return {};
}

QString WidgetPage::compose(const QString& page, const QString& script) {
    return QLatin1String("      ") + page +
           QLatin1String("\n      <script type=\"text/javascript\">\n      ") + script +
           QLatin1String("\n      </script>\n    ");
}

}  // namespace talvo
