#include "core/playback/controller_remote_operations.h"

#include "core/playback/content_display_view_model.h"
#include "core/runtime/logging.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"

namespace talvo {

ControllerRemoteOperations::ControllerRemoteOperations(ContentDisplayViewModel& controller)
    : m_controller(controller) {}

void ControllerRemoteOperations::runCommand(const std::function<void()>& body) {
    const LocalDataBase* db = m_controller.localDb.get();
    m_writes.run(db != nullptr ? db->connection() : nullptr, body);
}

void ControllerRemoteOperations::mergeCollectedSchedules(const QList<ScheduleModel>& schedules) {
    if (schedules.isEmpty()) {
        return;
    }
    QList<ScheduleModel>& collected = m_controller.backend().collectedSchedules;
    const QString id = schedules.first().scheduleId().value_or(QString());
    for (auto& entry : collected) {
        if (entry.scheduleId().value_or(QString()) == id) {
            entry = schedules.first();
            return;
        }
    }
    collected.append(schedules);
}

bool ControllerRemoteOperations::isScheduleOnScreen() const {
    return m_controller.isolateManager != nullptr && m_controller.isolateManager->isRunnerPlaying();
}

void ControllerRemoteOperations::finishSchedule() {
    m_controller.finishSchedule();
}

void ControllerRemoteOperations::startContentCycle(const QString& label) {
    m_controller.startContentCycle(label);
}

void ControllerRemoteOperations::takeScreenShot(std::function<void(const QString&)> done) {
    m_controller.takeScreenShot(std::move(done));
}

void ControllerRemoteOperations::scheduleCollectionFunction() {
    if (m_controller.scheduleCollectionFunction) {
        m_controller.scheduleCollectionFunction();
    } else {
        qCWarning(lcPlayback) << "remote schedules are not ingested: no ingestion is set";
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
