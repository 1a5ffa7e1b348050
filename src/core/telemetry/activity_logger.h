#pragma once

#include <QList>
#include <nlohmann/json.hpp>

namespace talvo {

// The activity log as the controller reaches it (the activity log implements it). Keys of the
// documents keep their order.
class ActivityLogger {
  public:
    virtual ~ActivityLogger() = default;
    // Sends one document to the search cluster, keeping it locally when it cannot be sent.
    virtual void elasticLogFunction(const nlohmann::ordered_json& document) = 0;
    // Sends a batch (player-screen and playback events). By default each goes as one document.
    virtual void elasticLogActivity(const QList<nlohmann::ordered_json>& documents) {
        for (const auto& document : documents) {
            elasticLogFunction(document);
        }
    }
    // Sends again what was kept while the cluster could not be reached. By default nothing is
    // kept.
    virtual void syncLocalLogs() {}
};

}  // namespace talvo
