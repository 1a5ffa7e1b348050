#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X) X(QString, scheduleId, "schedule", required)

// A schedule that the backend wants confirmed as received.
class NonSyncScheduleIds {
    TALVO_RECORD(NonSyncScheduleIds, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
