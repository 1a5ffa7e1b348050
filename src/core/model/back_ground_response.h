#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X) X(std::optional<QString>, signedUrl, "signedUrl", none)

// The company's background-image preference. None or "" means no background image.
class BackGroundResponse {
    TALVO_RECORD(BackGroundResponse, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
