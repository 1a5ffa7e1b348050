#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                              \
    X(std::optional<QString>, accessToken, "token", secret) \
    X(std::optional<QString>, expires, "expires", none)

// The access token sent after "Bearer ". Its text form never shows the token.
class Access {
    TALVO_RECORD(Access, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
