/*
 * Builds a widget document by plain text replacement. fillScript() walks the kind's placeholder
 * list and swaps each name for the row's value, once safeValue() has held it against the pattern
 * of its kind; compose() then puts the filled script after the page. The replacement knows nothing
 * of script syntax, so a new placeholder needs a kind strict enough for the place where it is
 * written. The stored script keys and page keys are separate, so that either text can be replaced
 * alone.
 */
#include "core/web/widget_page.h"

#include <QRegularExpression>
#include <QUrl>

#include "core/runtime/logging.h"
#include "core/settings/prefs_keys.h"

namespace talvo {

// The names are matched as bare text, also inside longer words: with a latitude of 12.5,
// `latitudeRef` in a script becomes `12.5Ref`. The feed address comes last in its list, so an
// address that holds the word `duration` is not rewritten.
QList<Placeholder> WidgetPage::placeholders(WidgetKind kind, const ContentModel& row) {
    using V = PlaceholderValue;
    switch (kind) {
        case WidgetKind::Weather:
            return {{QStringLiteral("latitude"), row.latitude, V::Number},
                    {QStringLiteral("longitude"), row.longitude, V::Number},
                    {QStringLiteral("temperature"), row.temperature, V::Word},
                    {QStringLiteral("background_color"), row.backgroundColor, V::Colour},
                    {QStringLiteral("text_color"), row.textColor, V::Colour}};
        case WidgetKind::Clock:
            return {{QStringLiteral("latitude"), row.latitude, V::Number},
                    {QStringLiteral("longitude"), row.longitude, V::Number},
                    {QStringLiteral("background_color"), row.backgroundColor, V::Colour},
                    {QStringLiteral("text_color"), row.textColor, V::Colour}};
        case WidgetKind::Rss:
            return {{QStringLiteral("duration"), row.duration, V::Number},
                    {QStringLiteral("rss_display_type"), row.rssDisplayType, V::Word},
                    {QStringLiteral("rss_feed_url"), row.rssFeedUrl, V::WebAddress}};
    }
    return {};
}

QString WidgetPage::safeValue(PlaceholderValue kind, const QString& value) {
    // Up to 15 digits on each side of the point and no exponent: "-12.5", "12." and ".5" pass,
    // "1e5" and "1,5" do not.
    static const QRegularExpression number(
        QStringLiteral(R"(^[+-]?(\d{1,15}(\.\d{0,15})?|\.\d{1,15})$)"));
    // Checks the shape only: a hash with 3, 4, 6 or 8 hex digits, a name of letters, or a function
    // with three or four numbers. "rgba(0, 0, 0, 0.5)" passes, and so does "rgb(999,0,0)";
    // "hsl(120deg, 50%, 50%)" does not, because of the unit.
    static const QRegularExpression colour(QStringLiteral(
        R"(^(#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})|[a-zA-Z]{1,32}|)"
        R"((rgb|rgba|hsl|hsla)\(\s*[0-9.]{1,8}%?(\s*[,/ ]\s*[0-9.]{1,8}%?){2,3}\s*\))$)"));
    // The Unicode option lets \w take letters beyond ASCII. The number pattern goes without it, so
    // its \d stays at 0 to 9.
    static const QRegularExpression word(QStringLiteral(R"(^[\w .#\-\x{00B0}]{0,64}$)"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    // Trimmed before matching, since `$` would also accept a newline at the end of the text.
    const QString text = value.trimmed();
    switch (kind) {
        case PlaceholderValue::Number:
            return number.match(text).hasMatch() ? text : QString();
        case PlaceholderValue::Colour:
            return colour.match(text).hasMatch() ? text : QString();
        case PlaceholderValue::Word:
            return word.match(text).hasMatch() ? text : QString();
        case PlaceholderValue::WebAddress: {
            const QUrl url(text, QUrl::StrictMode);
            const QString scheme = url.scheme().toLower();
            // The host is checked as well because a text can be a valid URL without one, such as a
            // relative path.
            if (!url.isValid() || url.host().isEmpty() ||
                (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
                return {};
            }
            // Fully encoded leaves quotes, which could end a text of the script: encoded too.
            QString encoded = url.toString(QUrl::FullyEncoded);
            encoded.replace(u'\'', QLatin1String("%27"));
            return encoded;
        }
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
    for (const Placeholder& placeholder : placeholders(kind, row)) {
        const QString value = safeValue(placeholder.kind, placeholder.value);
        // A blank row value is written as empty without a warning; only a refused one is logged,
        // by its placeholder's name and not its content.
        if (value.isEmpty() && !placeholder.value.trimmed().isEmpty()) {
            qCWarning(lcPlayback).noquote()
                << "widget value of" << placeholder.name << "is not of its kind; written as empty";
        }
        // Works on the result of the earlier steps: a display type of "rss_feed_url" passes as a
        // word and is then replaced by the feed address.
        filled.replace(placeholder.name, value);
    }
    return filled;
}

QString WidgetPage::noticeFor(bool pageEmpty, bool scriptEmpty) {
    // Tested first, or the page's notice would hide that the script is missing too.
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
    // The script element follows the whole page, so the page's own elements have been parsed when
    // the script runs.
    return QLatin1String("      ") + page +
           QLatin1String("\n      <script type=\"text/javascript\">\n      ") + script +
           QLatin1String("\n      </script>\n    ");
}

}  // namespace talvo
