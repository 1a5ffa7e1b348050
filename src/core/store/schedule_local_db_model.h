#pragma once

#include <QString>
#include <QVariantMap>

namespace talvo {

// One row of "schTable": one occurrence of a schedule.
struct ScheduleLocalDbModel {
    QString scheduleId;
    QString scheduleName;
    QString scheduleTimeStamp;
    bool isResume = false;
    QString resumeDuration;
    QString startDateUTC;
    QString endDateUTC;
    QString timeDifferenceInSec;
    bool isCancelled = false;
    bool isCancelOnGoingSchedule = false;
    bool isSpecial = false;
    bool isSpecialUpcoming = false;
    bool isSpecialOnGoing = false;
    QString isSpecialUpcomingTime;
    QString contentLength;
    QString dynamicLayout;
    QString syncType;
    QString parentId;

    // Every text "" and every truth value false: "no schedule is due".
    static ScheduleLocalDbModel empty() { return {}; }

    // Keys are exactly the column names; truth values as the integers 1 and 0.
    QVariantMap toMap() const;
    // Throws std::runtime_error when a text column is missing or NULL.
    static ScheduleLocalDbModel fromMap(const QVariantMap& map);

    bool operator==(const ScheduleLocalDbModel&) const = default;
};

}  // namespace talvo
