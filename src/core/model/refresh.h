#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                        \
    X(std::optional<QString>, token, "token", secret) \
    X(std::optional<QString>, expires, "expires", none)

// The refresh token, traded for a new token pair. Its text form never shows the token.
class Refresh {
    TALVO_RECORD(Refresh, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
