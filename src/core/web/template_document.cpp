/*
 * Assembles a template item's HTML as text. JSON is escaped as it is put into the script, and
 * compose() then inserts page and script as they are, so data has to pass through fillScript()
 * first.
 */
#include "core/web/template_document.h"

namespace talvo {

QString TemplateDocument::repairRupee(const QString& text) {
    static const QString misread = QString(QChar(0x00E2)) + QChar(0x0082) + QChar(0x00B9);
    static const QString rupee = QString(QChar(0x20B9));
    QString repaired = text;
    repaired.replace(misread, rupee);
    return repaired;
}

QString TemplateDocument::scriptJson(const QString& json, const QString& emptyValue) {
    // Trimmed only for this test; the result keeps the text's own white space.
    const QString trimmed = json.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("null")) {
        return emptyValue;
    }
    QString safe;
    // Each escape adds five characters, so the spare 16 cover three before the string has to grow.
    safe.reserve(json.size() + 16);
    for (const QChar c : json) {
        if (c == u'<') {
            safe += QLatin1String("\\u003c");
        } else if (c.unicode() == 0x2028) {
            safe += QLatin1String("\\u2028");
        } else if (c.unicode() == 0x2029) {
            safe += QLatin1String("\\u2029");
        } else {
            safe += c;
        }
    }
    return safe;
}

QString TemplateDocument::fillScript(const QString& script, const QString& templateContent,
                                     const QString& htmlStyle) {
    // The data `[1]` gives `{"contents": [1] }`, an object the script can use as a literal.
    const QString contents = QLatin1String("{\"contents\": ") +
                             scriptJson(templateContent, QStringLiteral("[]")) +
                             QLatin1String(" }");
    const QString style =
        QLatin1String("{\"style\": ") + scriptJson(htmlStyle, QStringLiteral("{}")) + u'}';
    QString filled = script;
    filled.replace(QLatin1String("display_content"), contents);
    filled.replace(QLatin1String("display_style"), style);
    return filled;
}

// Escapes nothing: a "</script>" in `script` would end the element early.
QString TemplateDocument::compose(const QString& page, const QString& script) {
    return QLatin1String("  ") + page + QLatin1String("\n  <script>\n  ") + script +
           QLatin1String("\n  </script>\n  </body>\n  </html>\n  ");
}

}  // namespace talvo
