#pragma once

#include <QList>
#include <QString>
#include <utility>

#include "core/store/content_model.h"

namespace talvo {

// The three small web applications (an HTML page and a script from the content server) that
// take the row's settings: weather, clock and RSS.
enum class WidgetKind { Weather, Clock, Rss };

// The rules of the widget family: which placeholders each fills, where each keeps its last good
// page and script, the notice for what is missing and the composed document.
class WidgetPage {
  public:
    static constexpr char kBothMissing[] = "Error getting HTML & JS";
    static constexpr char kPageMissing[] = "Error getting HTML";
    static constexpr char kScriptMissing[] = "Error getting JS";

    // The placeholders of the kind's script with the row's values, in replacement order.
    static QList<std::pair<QString, QString>> placeholders(WidgetKind kind,
                                                           const ContentModel& row);
    // Settings keys of the cached page and script.
    static QString pageKey(WidgetKind kind);
    static QString scriptKey(WidgetKind kind);

    // Replaces every occurrence of each placeholder in turn; a value that holds a later
    // placeholder word is replaced again by the later step.
    static QString fillScript(WidgetKind kind, const QString& script, const ContentModel& row);
    // The notice for an empty page and/or script; "" when both are present.
    static QString noticeFor(bool pageEmpty, bool scriptEmpty);
    // The document that the web view loads.
    static QString compose(const QString& page, const QString& script);
};

}  // namespace talvo
