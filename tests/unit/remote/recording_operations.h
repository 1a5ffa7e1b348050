#pragma once

#include <QStringList>
#include <functional>
#include <vector>

#include "core/remote/remote_operations.h"

namespace talvo::test {

// Records every operation as one line, in the order of the calls.
class RecordingOperations final : public RemoteOperations {
  public:
    void mergeCollectedSchedules(const QList<ScheduleModel>& schedules) override {
        QStringList ids;
        for (const auto& schedule : schedules) {
            ids << schedule.scheduleId().value_or(QString());
        }
        calls << QStringLiteral("merge ") + ids.join(QLatin1Char(','));
    }
    bool isScheduleOnScreen() const override { return onScreen; }
    void finishSchedule() override { calls << QStringLiteral("finishSchedule"); }
    void startContentCycle(const QString& label) override {
        calls << QStringLiteral("startContentCycle ") + label;
    }
    void takeScreenShot(std::function<void(const QString&)> done) override {
        calls << QStringLiteral("takeScreenShot");
        done(screenshotResult);
    }
    void scheduleCollectionFunction() override { calls << QStringLiteral("ingest"); }
    void cancelSchedule(const QString& scheduleId) override {
        calls << QStringLiteral("cancelSchedule ") + scheduleId;
    }
    void updateContent(const nlohmann::ordered_json& payload) override {
        calls << QStringLiteral("updateContent ") + QString::fromStdString(payload.dump());
    }
    void deleteContent(const QString& contentId) override {
        calls << QStringLiteral("deleteContent ") + contentId;
    }
    void fetchSnapShotNetworkCall(const QString& path, const QString& requestId,
                                  const QString& device) override {
        calls << QStringLiteral("upload %1 %2 %3").arg(path, requestId, device);
    }
    void onErrorTokenRefresh() override { calls << QStringLiteral("wipe"); }
    void insertSchedules(const ScheduleLocalDbModel& row) override {
        rows.push_back(row);
        calls << QStringLiteral("insert ") + row.scheduleId;
    }
    void fetchScheduleIsolate() override { calls << QStringLiteral("fetch"); }
    void logActivity(const QString& activityType) override {
        calls << QStringLiteral("log ") + activityType;
    }

    QStringList calls;
    std::vector<ScheduleLocalDbModel> rows;
    bool onScreen = true;
    QString screenshotResult = QStringLiteral("/tmp/shot.png");
};

}  // namespace talvo::test
