#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                               \
    X(QString, deviceId, "_id", required)                    \
    X(QString, deviceSystemId, "device_system_id", required) \
    X(QString, name, "name", required)                       \
    X(QString, status, "status", required)                   \
    X(bool, isActivate, "is_activate", required)             \
    X(QString, company, "company", required)                 \
    X(QString, playerAppVersion, "player_app_version", fallback)

// The device as the backend registered it. `deviceId` is the backend's id; `deviceSystemId` the
// identity the player sent when it asked for activation.
class DeviceInfo {
    TALVO_RECORD(DeviceInfo, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
