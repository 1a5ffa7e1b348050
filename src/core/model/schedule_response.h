#pragma once

#include "core/model/non_sync_schedule_ids.h"
#include "core/model/record_support.h"
#include "core/model/schedule_model.h"
#include "core/model/software_update.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                                                       \
    X(std::optional<QList<ScheduleModel>>, results, "results", none)                 \
    X(std::optional<qint64>, page, "page", none)                                     \
    X(std::optional<qint64>, limit, "limit", none)                                   \
    X(std::optional<qint64>, totalPages, "totalPages", none)                         \
    X(std::optional<qint64>, totalResults, "totalResults", none)                     \
    X(QList<NonSyncScheduleIds>, nonSyncScheduleIds, "nonSyncScheduleIds", fallback) \
    X(std::optional<SoftwareUpdate>, softwareUpdate, "softwareUpdate", none)

// One page of the device's schedule list. A page with no "results" key has `results` none, one
// with "results": [] an empty list.
class ScheduleResponse {
    TALVO_RECORD(ScheduleResponse, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
