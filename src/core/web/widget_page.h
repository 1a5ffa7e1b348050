#pragma once

#include <QList>
#include <QString>

#include "core/store/content_model.h"

namespace talvo {

// The three small web applications (an HTML page and a script from the content server) that
// take the row's settings: weather, clock and RSS.
enum class WidgetKind { Weather, Clock, Rss };

// What a placeholder's value must be. The values come from the backend and are written into the
// page's script as they stand, so only a value of its kind is written: latitude, longitude and
// duration are numbers, colours are CSS colours, the feed is an http(s) address, and the others
// are plain words (letters, digits, blanks and ". _ - # °", at most 64). Anything else is written
// as "" (and logged), so that no value can end a text of the script or add script.
enum class PlaceholderValue { Number, Colour, WebAddress, Word };

struct Placeholder {
    QString name;
    QString value;
    PlaceholderValue kind;
};

// The rules of the widget family: which placeholders each fills, where each keeps its last good
// page and script, the notice for what is missing and the composed document.
class WidgetPage {
  public:
    static constexpr char kBothMissing[] = "Error getting HTML & JS";
    static constexpr char kPageMissing[] = "Error getting HTML";
    static constexpr char kScriptMissing[] = "Error getting JS";

    // The placeholders of the kind's script with the row's values, in replacement order.
    static QList<Placeholder> placeholders(WidgetKind kind, const ContentModel& row);
    // `value` as it may be written into a script as a value of `kind`; "" when it is not one.
    // A web address comes fully percent-encoded, quotes included.
    static QString safeValue(PlaceholderValue kind, const QString& value);
    // Settings keys of the cached page and script.
    static QString pageKey(WidgetKind kind);
    static QString scriptKey(WidgetKind kind);

    // Replaces every occurrence of each placeholder in turn by its safe value; a value that holds a
    // later placeholder word is replaced again by the later step.
    static QString fillScript(WidgetKind kind, const QString& script, const ContentModel& row);
    // The notice for an empty page and/or script; "" when both are present.
    static QString noticeFor(bool pageEmpty, bool scriptEmpty);
    // The document that the web view loads.
    static QString compose(const QString& page, const QString& script);
};

}  // namespace talvo
