#pragma once

#include "core/model/device_info.h"
#include "core/model/record_support.h"
#include "core/model/tokens.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                           \
    X(std::optional<DeviceInfo>, device, "device", none) \
    X(std::optional<Tokens>, tokens, "tokens", none)

// The reply to an activation request: the registered device and its first token pair.
class MacAddressModel {
    TALVO_RECORD(MacAddressModel, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
