#pragma once

#include <QString>
#include <QVariantMap>

namespace talvo {

// One row of "contListTable": one partition of a schedule occurrence.
struct ContentListModel {
    QString partitionId;
    QString scheduleId;
    QString scheduleTimeStamp;

    QVariantMap toMap() const;
    static ContentListModel fromMap(const QVariantMap& map);

    bool operator==(const ContentListModel&) const = default;
};

}  // namespace talvo
