#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                  \
    X(QString, syncType, "sync_type", required) \
    X(QString, parentId, "parent_id", required)

// A schedule's synchronisation setting: its kind and the id of its parent.
class SyncDevices {
    TALVO_RECORD(SyncDevices, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
