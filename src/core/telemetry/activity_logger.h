#pragma once

#include <nlohmann/json.hpp>

namespace talvo {

// Sends one activity-log document to the search cluster, keeping it locally when it cannot be
// sent (the direct sender of the activity log implements it). Keys keep their order.
class ActivityLogger {
  public:
    virtual ~ActivityLogger() = default;
    virtual void elasticLogFunction(const nlohmann::ordered_json& document) = 0;
};

}  // namespace talvo
