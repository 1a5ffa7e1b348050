#pragma once

#include <QString>
#include <QVariantMap>

namespace talvo {

// One row of "contListTable": one partition of a schedule occurrence.
struct ContentListModel {
    QString partitionId;
    QString scheduleId;
    QString scheduleTimeStamp;

    // Keys are exactly the column names; truth values as the integers 1 and 0.
    QVariantMap toMap() const;
    // Throws std::runtime_error when a text column is missing or NULL.
    static ContentListModel fromMap(const QVariantMap& map);

    bool operator==(const ContentListModel&) const = default;
};

}  // namespace talvo
