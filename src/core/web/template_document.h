#pragma once

#include <QString>

namespace talvo {

// Builds the HTML document of a template item from its page, its script and the row's data and
// style.
class TemplateDocument {
  public:
    // The rupee sign's UTF-8 bytes read as single-byte characters (U+00E2 U+0082 U+00B9) become
    // "₹" (U+20B9) again.
    static QString repairRupee(const QString& text);

    // A JSON text made safe inside a <script> element: "<" as \u003c (so "</script>" in a product
    // text cannot end the script), U+2028 and U+2029 as \u2028 and \u2029 (line ends to older
    // script engines). These characters can only stand inside JSON strings, where the escapes
    // mean the same, so the data is unchanged. An empty, blank or "null" text gives `emptyValue`.
    static QString scriptJson(const QString& json, const QString& emptyValue);

    // Replaces every "display_content" by {"contents": <data> } (an absent list as []) and then
    // every "display_style" by {"style": <style>} (an absent style as {}).
    static QString fillScript(const QString& script, const QString& templateContent,
                              const QString& htmlStyle);

    // The document: the page, then the script in a <script> element, then the closing body and
    // html tags the template page leaves out.
    static QString compose(const QString& page, const QString& script);
};

}  // namespace talvo
