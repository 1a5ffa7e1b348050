/*
 * Declares the record of one schedule as a single field list, which TALVO_RECORD turns into the
 * class. A ScheduleResponse page holds a list of these, and each one nests its own IsCancelled,
 * ContentListDetails list and SyncDevices.
 */
#pragma once

#include "core/model/content_list_details.h"
#include "core/model/is_cancelled.h"
#include "core/model/record_support.h"
#include "core/model/sync_devices.h"

namespace talvo {

// Each row gives the type, the member, the JSON key and a policy word. The keys mix styles and can
// differ from the member, as "syncConcept" for syncDevices or "special" for isSpecial, so a member
// can be renamed freely but a key cannot.
#define TALVO_RECORD_FIELDS(X)                                                           \
    X(std::optional<QString>, scheduleId, "schedule_id", none)                           \
    X(QString, scheduleName, "schedule_name", fallback)                                  \
    X(nlohmann::ordered_json, gridLayout, "grid_layout", none)                           \
    X(std::optional<QString>, timeZone, "time_zone", none)                               \
    X(std::optional<IsCancelled>, isCancelled, "is_cancelled", none)                     \
    X(std::optional<QList<ContentListDetails>>, contentList, "contentListDetails", none) \
    X(std::optional<QString>, startDateUtc, "start_date_utc", none)                      \
    X(std::optional<QString>, endDateUtc, "end_date_utc", none)                          \
    X(std::optional<QString>, startOnlyDate, "start_only_date", none)                    \
    X(std::optional<QString>, endOnlyDate, "end_only_date", none)                        \
    X(std::optional<QString>, startTime, "start_time", none)                             \
    X(std::optional<QString>, endTime, "end_time", none)                                 \
    X(std::optional<QString>, status, "status", none)                                    \
    X(std::optional<QString>, company, "company", none)                                  \
    X(std::optional<QString>, createdAt, "createdAt", none)                              \
    X(std::optional<QString>, scheduleTimeStamp, "_id", none)                            \
    X(std::optional<SyncDevices>, syncDevices, "syncConcept", none)                      \
    X(std::optional<bool>, isSpecial, "special", none)

// One schedule: when it runs, its grid of partitions (`gridLayout`, kept as it came) and the
// content of each partition. `scheduleTimeStamp` is the backend's record id ("_id").
class ScheduleModel {
    // The field list is passed by name, so it must still be defined here. It is undefined right
    // after, which lets each record header reuse the same macro name.
    TALVO_RECORD(ScheduleModel, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
