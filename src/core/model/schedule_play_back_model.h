#pragma once

#include <QString>
#include <stdexcept>

#include "core/store/schedule_local_db_model.h"

namespace talvo {

// A schedule message that cannot be read: not JSON, not an object, a key missing or of another
// type. what() names the key.
class ScheduleMessageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The schedule that the local schedule runner starts, as the controller keeps it.
//
// The runner's schedule message is one JSON object carrying every column of the selected schedule
// row, in this order: "scheduleId", "scheduleName", "scheduleTimeStamp", "isResume",
// "resumeDuration", "startDateUTC", "endDateUTC", "timeDifferenceInSec", "isCancelled",
// "isCancelOnGoingSchedule", "isSpecial", "isSpecialUpcoming", "isSpecialOnGoing",
// "isSpecialUpcomingTime", "contentLength", "dynamicLayout", "syncType", "parentId"; truth values
// as JSON booleans, everything else as strings. This record keeps twelve of them.
struct SchedulePlayBackModel {
    QString scheduleId;
    QString scheduleName;
    QString scheduleTimeStamp;
    bool isResume = false;
    QString startDateUTC;
    QString endDateUTC;
    QString timeDifferenceInSec;
    bool isCancelOnGoingSchedule = false;
    bool isSpecial = false;
    bool isSpecialUpcoming = false;
    QString isSpecialUpcomingTime;
    QString dynamicLayout;

    // Reads a schedule message; every key of the message must be present with its JSON type.
    // Throws ScheduleMessageError.
    static SchedulePlayBackModel fromJson(const QString& message);

    // The schedule message of a row.
    static QString scheduleMessage(const ScheduleLocalDbModel& row);
    // Every column of a schedule message. Throws ScheduleMessageError.
    static ScheduleLocalDbModel rowFromScheduleMessage(const QString& message);

    bool operator==(const SchedulePlayBackModel&) const = default;
};

}  // namespace talvo
