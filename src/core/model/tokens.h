#pragma once

#include "core/model/access.h"
#include "core/model/record_support.h"
#include "core/model/refresh.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                       \
    X(std::optional<Access>, access, "access", none) \
    X(std::optional<Refresh>, refresh, "refresh", none)

// The token pair: the whole reply of a token refresh, and part of the activation reply.
class Tokens {
    TALVO_RECORD(Tokens, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
