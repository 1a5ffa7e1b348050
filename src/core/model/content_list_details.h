#pragma once

#include "core/model/content.h"
#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                                  \
    X(std::optional<QString>, partitionId, "partitionId", none) \
    X(std::optional<QList<Content>>, content, "contentList", none)

// One partition of a schedule and the content items it cycles through.
class ContentListDetails {
    TALVO_RECORD(ContentListDetails, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
