/*
 * Declares a flat record of six optional values through the field list that TALVO_RECORD expands.
 */
#pragma once

#include "core/model/record_support.h"

namespace talvo {

// The quoted keys are the JSON names and may differ from the member: deleteId is read from "_id".
#define TALVO_RECORD_FIELDS(X)                              \
    X(std::optional<QString>, deletedAt, "deletedAt", none) \
    X(std::optional<QString>, deleteId, "_id", none)        \
    X(std::optional<QString>, filePath, "filePath", none)   \
    X(std::optional<QString>, version, "version", none)     \
    X(std::optional<QString>, os, "os", none)               \
    X(std::optional<bool>, latestUpdate, "latestUpdate", none)

// The player version that the backend offers.
class SoftwareUpdate {
    TALVO_RECORD(SoftwareUpdate, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
