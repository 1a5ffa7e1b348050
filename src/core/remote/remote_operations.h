#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/model/schedule_model.h"
#include "core/store/schedule_local_db_model.h"

namespace talvo {

// What the remote commands reach in the rest of the player (the controller implements it). Every
// operation is started and returns at once unless said otherwise; failures are handled inside.
class RemoteOperations {
  public:
    virtual ~RemoteOperations() = default;

    // Runs the handling of one command. The controller runs it with the database's waits for the
    // disk taken off this thread (CommandWrites); by default it simply runs.
    virtual void runCommand(const std::function<void()>& body) { body(); }

    // Keeps a command's schedules for the next scheduleCollectionFunction(); nothing is stored yet.
    virtual void mergeCollectedSchedules(const QList<ScheduleModel>& schedules) = 0;
    // Whether a schedule is on screen now (started and not yet ended or cleared).
    virtual bool isScheduleOnScreen() const = 0;
    // The screen operations.
    virtual void finishSchedule() = 0;
    virtual void startContentCycle(const QString& label) = 0;
    // Captures the screen; `done` gets the file path, or "error".
    virtual void takeScreenShot(std::function<void(const QString& result)> done) = 0;
    // Merges the schedules kept since the last call into the stored timetable (and into the list
    // of a fetch cycle under way), removing nothing else; with none kept the timetable stays as
    // it is. Either way the runner chooses again.
    virtual void scheduleCollectionFunction() = 0;
    // Cancellation and live content changes.
    virtual void cancelSchedule(const QString& scheduleId) = 0;
    virtual void updateContent(const nlohmann::ordered_json& payload) = 0;
    virtual void deleteContent(const QString& contentId) = 0;
    // Screenshot upload.
    virtual void fetchSnapShotNetworkCall(const QString& path, const QString& requestId,
                                          const QString& device) = 0;
    // The device wipe back to activation.
    virtual void onErrorTokenRefresh() = 0;
    // Stores one schedule row (synchronous); throws on a database failure.
    virtual void insertSchedules(const ScheduleLocalDbModel& row) = 0;
    // Starts the schedule fetch.
    virtual void fetchScheduleIsolate() = 0;
    // Logs a player-screen activity.
    virtual void logActivity(const QString& activityType) = 0;
};

}  // namespace talvo
