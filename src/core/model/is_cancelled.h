#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X) X(bool, status, "status", required)

// Whether the backend has cancelled a schedule.
class IsCancelled {
    TALVO_RECORD(IsCancelled, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
