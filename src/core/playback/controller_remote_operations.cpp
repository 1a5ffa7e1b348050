/*
 * Passes the work of remote commands to the playback controller, which is held by reference and
 * not owned. Schedules take a detour: mergeCollectedSchedules() queues them, and a later
 * scheduleCollectionFunction() empties the queue into the controller, so a command must collect
 * before it ingests. insertSchedules() chooses between the controller's open database and one of
 * its own.
 */
#include "core/playback/controller_remote_operations.h"

#include <utility>

#include "core/playback/content_display_view_model.h"

namespace talvo {

ControllerRemoteOperations::ControllerRemoteOperations(ContentDisplayViewModel& controller)
    : m_controller(controller) {}

void ControllerRemoteOperations::mergeCollectedSchedules(const QList<ScheduleModel>& schedules) {
    // Dropping empty lists here lets scheduleCollectionFunction() take an empty queue to mean that
    // nothing was collected. A list is appended as one element, so lists of 2 and 3 schedules stay
    // two merges.
    if (!schedules.isEmpty()) {
        m_pendingMerges.append(schedules);
    }
}

bool ControllerRemoteOperations::isScheduleOnScreen() const {
    return m_controller.isScheduleOnScreen();
}

void ControllerRemoteOperations::finishSchedule() {
    m_controller.finishSchedule();
}

void ControllerRemoteOperations::startContentCycle(const QString&) {
    // The only layout a command asks for is the schedule on screen, laid out again.
    m_controller.relayoutScheduleOnScreen();
}

void ControllerRemoteOperations::takeScreenShot(std::function<void(const QString&)> done) {
    m_controller.takeScreenShot(std::move(done));
}

void ControllerRemoteOperations::scheduleCollectionFunction() {
    // Emptying the member before the first merge keeps a list from being merged twice, and a list
    // collected while the merges run waits for the next ingestion instead of changing the loop
    // below.
    const QList<QList<ScheduleModel>> merges = std::exchange(m_pendingMerges, {});
    if (merges.isEmpty()) {
        // Nothing to merge: the stored timetable stays, and the runner chooses again.
        m_controller.mergeSchedules({});
        return;
    }
    for (const QList<ScheduleModel>& schedules : merges) {
        m_controller.mergeSchedules(schedules);
    }
}

void ControllerRemoteOperations::cancelSchedule(const QString& scheduleId) {
    m_controller.cancelSchedule(scheduleId);
}

void ControllerRemoteOperations::updateContent(const nlohmann::ordered_json& payload) {
    m_controller.updateContent(payload);
}

void ControllerRemoteOperations::deleteContent(const QString& contentId) {
    m_controller.deleteContent(contentId);
}

void ControllerRemoteOperations::fetchSnapShotNetworkCall(const QString& path,
                                                          const QString& requestId,
                                                          const QString& device) {
    m_controller.fetchSnapShotNetworkCall(path, requestId, device);
}

void ControllerRemoteOperations::onErrorTokenRefresh() {
    m_controller.onErrorTokenRefresh();
}

void ControllerRemoteOperations::insertSchedules(const ScheduleLocalDbModel& row) {
    if (m_controller.localDb && m_controller.localDb->isOpen()) {
        m_controller.localDb->insertSchedules(row);
        return;
    }
    // Without an open controller database the row goes through a connection that lives for this
    // call; it has to be initialized before the insert.
    LocalDataBase database;
    database.initializeDatabase();
    database.insertSchedules(row);
}

void ControllerRemoteOperations::fetchScheduleIsolate() {
    m_controller.fetchScheduleIsolate();
}

void ControllerRemoteOperations::logActivity(const QString& activityType) {
    m_controller.logActivity(activityType);
}

}  // namespace talvo
