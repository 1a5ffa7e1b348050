#pragma once

#include <nlohmann/json.hpp>

namespace talvo {

class ActivityLogger;
class Clock;

// The "Application On" activity log, sent once per process when the app frame starts.
class AppStartLog {
  public:
    AppStartLog() = delete;

    // The document: device and company from the settings ("" when absent), the configured index
    // and the UTC time of now.
    static nlohmann::ordered_json document(const Clock& clock);

    // Sends the document through `logger` unless this process has sent it already. Returns
    // whether it was sent now.
    static bool sendOnce(ActivityLogger& logger, const Clock& clock);
};

}  // namespace talvo
