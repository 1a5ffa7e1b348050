#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                               \
    X(std::optional<QString>, startTime, "start_time", none) \
    X(std::optional<QString>, endTime, "end_time", none)     \
    X(std::optional<QString>, volumeId, "_id", none)

// A daily time window in which a video plays with sound.
class VolumePlayRange {
    TALVO_RECORD(VolumePlayRange, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
