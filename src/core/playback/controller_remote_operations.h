#pragma once

#include "core/remote/command_writes.h"
#include "core/remote/remote_operations.h"

namespace talvo {

class ContentDisplayViewModel;

// The remote commands' way into the controller: each operation forwards to the controller's own.
//
// A command's schedules never replace the timetable: mergeCollectedSchedules() keeps them for the
// command's ingestion, which merges them into the stored timetable and into the list of a fetch
// cycle under way (ContentDisplayViewModel::mergeSchedules). The fetch's own list is never stored
// by a command, so a start without a completed fetch, or a fetch failing on a later page, cannot
// shrink what is stored.
// Commands run with their database writes synced off the user-interface thread (CommandWrites).
class ControllerRemoteOperations final : public RemoteOperations {
  public:
    explicit ControllerRemoteOperations(ContentDisplayViewModel& controller);

    void runCommand(const std::function<void()>& body) override;

    void mergeCollectedSchedules(const QList<ScheduleModel>& schedules) override;
    bool isScheduleOnScreen() const override;
    void finishSchedule() override;
    void startContentCycle(const QString& label) override;
    void takeScreenShot(std::function<void(const QString& result)> done) override;
    void scheduleCollectionFunction() override;
    void cancelSchedule(const QString& scheduleId) override;
    void updateContent(const nlohmann::ordered_json& payload) override;
    void deleteContent(const QString& contentId) override;
    void fetchSnapShotNetworkCall(const QString& path, const QString& requestId,
                                  const QString& device) override;
    void onErrorTokenRefresh() override;
    void insertSchedules(const ScheduleLocalDbModel& row) override;
    void fetchScheduleIsolate() override;
    void logActivity(const QString& activityType) override;

  private:
    ContentDisplayViewModel& m_controller;
    // The schedules of each command, in order, until the command's ingestion.
    QList<QList<ScheduleModel>> m_pendingMerges;
    CommandWrites m_writes;
};

}  // namespace talvo
