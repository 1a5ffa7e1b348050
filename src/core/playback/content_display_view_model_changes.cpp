// The controller's ingestion of fetched schedules and its live changes (cancellation, content
// update and deletion); the logic lives in ScheduleIngestion and ContentChanges.

#include <algorithm>
#include <exception>

#include "core/backend/download_manager.h"
#include "core/playback/content_display_view_model.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/schedule/content_changes.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/schedule/schedule_ingestion.h"
#include "core/store/local_data_base.h"

namespace talvo {

// Builds, on first use, the objects that turn fetched or remotely commanded schedules into stored
// rows, downloads and a fresh choice by the runner, and routes the controller's commands to them.
// The pieces know each other only through callbacks set up in one place, and those callbacks hold
// raw pointers to the download manager, the runner and the controller. The database therefore
// comes first in the struct: members are destroyed in reverse order, so the users go before what
// they point to. Commands catch and log their own failures, while the two accessors let a failed
// database opening through to the caller.
struct ContentDisplayViewModel::ContentPipeline {
    LocalDataBase localDb;
    std::unique_ptr<DownloadManager> downloads;
    std::unique_ptr<ScheduleIngestion> ingestion;
    std::unique_ptr<ContentChanges> changes;
};

FetchLocalScheduleIsolateManager& ContentDisplayViewModel::runner() {
    // A runner handed in through the services wins; the process-wide instance is looked up only
    // when one is first needed, and the choice then stays for the life of the controller.
    if (m_runner == nullptr) {
        m_runner = &FetchLocalScheduleIsolateManager::instance();
    }
    return *m_runner;
}

ContentDisplayViewModel::ContentPipeline& ContentDisplayViewModel::contentPipeline() {
    if (m_contentPipeline) {
        return *m_contentPipeline;
    }
    // Assembled in a local and stored in the member as the last step. If opening the database
    // throws, the member stays empty, so the next call tries again from the start instead of
    // finding half a pipeline.
    auto pipeline = std::make_shared<ContentPipeline>();
    pipeline->localDb.initializeDatabase();
    FetchLocalScheduleIsolateManager* scheduleRunner = &runner();

    DownloadManager::Services downloads;
    downloads.localDb = &pipeline->localDb;
    downloads.clock = &m_clock;
    downloads.discardBodies = m_discardDownloads;
    // The hook is looked up at each event, not now, so a logDownloadActivity set after the
    // pipeline was built still takes effect.
    downloads.logActivity = [this](const QString& activityType) {
        if (logDownloadActivity) {
            logDownloadActivity(activityType);
        }
    };
    downloads.getContentPlayFunction =
        [scheduleRunner](const QString& contentId, const QString& fileFormat,
                         const QString& partitionId, const QString& scheduleId,
                         const QString& scheduleTimeStamp, const QString& action) {
            scheduleRunner->getContentPlayFunction(contentId, fileFormat, partitionId, scheduleId,
                                                   scheduleTimeStamp, action);
        };
    pipeline->downloads = std::make_unique<DownloadManager>(std::move(downloads), this);
    // The address stays valid when the pipeline moves into the member below, because only the
    // owning pointer moves, not the manager.
    DownloadManager* manager = pipeline->downloads.get();

    ScheduleIngestion::Hooks ingestion;
    ingestion.scheduleIsolateSyncFunction = [this](const QString& body) {
        scheduleIsolateSyncFunction(body);
    };
    ingestion.downloadFilesSequentially = [manager](const QList<ContentModel>& rows) {
        manager->downloadFilesSequentially(rows, QString());
    };
    ingestion.sweepContentFolder = [manager] { manager->sweepContentFolder(); };
    // The runner lives as long as the process, so a controller made after another (a screen
    // entered again) may find it started: this controller then still has to listen to it.
    ingestion.reevaluate = [this, scheduleRunner] {
        // Both conditions are needed. A started runner that this controller does not listen to
        // would choose a schedule whose start message reaches nobody here, so that case goes
        // through fetchLocalSchedule(), which also connects the listener.
        if (scheduleRunner->isRunnerStarted() && m_listening) {
            scheduleRunner->addSchedule();
        } else {
            fetchLocalSchedule();
        }
    };
    pipeline->ingestion = std::make_unique<ScheduleIngestion>(std::move(ingestion));

    ContentChanges::Hooks changes;
    changes.runner = scheduleRunner;
    // Read at the moment of the change, so the id is that of the latest schedule start, not the
    // one current when the pipeline was built.
    changes.scheduleOnScreen = [this] { return scheduleModel.scheduleId; };
    changes.finishSchedule = [this] { finishSchedule(); };
    changes.getUpdateContentList = [this](const QString& message) {
        getUpdateContentList(message);
    };
    changes.downloadFilesSequentially = [manager](const QList<ContentModel>& rows,
                                                  const QString& action) {
        // Unlike the ingestion hook above, this one passes the caller's action on and asks for
        // Fetch::Always instead of the manager's default mode.
        manager->downloadFilesSequentially(rows, action, {}, DownloadManager::Fetch::Always);
    };
    // A pointer to the backend's own list, not a copy: a change works on whatever the running
    // fetch cycle has collected so far.
    changes.collectedSchedules = &backend().collectedSchedules;
    pipeline->changes = std::make_unique<ContentChanges>(std::move(changes));

    m_contentPipeline = std::move(pipeline);
    return *m_contentPipeline;
}

DownloadManager& ContentDisplayViewModel::downloadManager() {
    return *contentPipeline().downloads;
}

ScheduleIngestion& ContentDisplayViewModel::ingestion() {
    return *contentPipeline().ingestion;
}

void ContentDisplayViewModel::wireIngestion() {
    scheduleCollectionFunction = [this] {
        ErrorGuard::run("schedule ingestion", [this] {
            BackendConnection& connection = backend();
            try {
                ingestion().scheduleCollectionFunction(connection.collectedSchedules,
                                                       connection.collectedNonSyncIds);
            } catch (const std::exception& error) {
                qCWarning(lcSchedule) << "schedule ingestion failed:" << error.what();
            }
            // Reached after a logged failure too. If the flag stayed set, mergeSchedules() would
            // go on adding to the collected list as though a cycle were still running.
            connection.isCollectingSchedules = false;
        });
    };
    clearDownloadQueue = [this] {
        ErrorGuard::run("clear download queue", [this] { ingestion().clearDownloadQueue(); });
    };
}

void ContentDisplayViewModel::mergeSchedules(const QList<ScheduleModel>& schedules) {
    ErrorGuard::run("schedule merge", [&] {
        BackendConnection& connection = backend();
        QList<ScheduleModel> merged;
        try {
            // Stays empty when the merge throws, so the loop below then leaves the collected list
            // alone.
            merged = ingestion().mergeSchedules(schedules, connection.collectedNonSyncIds).merged;
        } catch (const std::exception& error) {
            qCWarning(lcSchedule) << "merging a command's schedules failed:" << error.what();
        }
        // A fetch cycle under way may have read its pages before the command: its end must keep
        // what the command merged.
        if (connection.isCollectingSchedules) {
            for (const ScheduleModel& schedule : merged) {
                // A schedule without an id compares as the empty string, so two schedules without
                // one count as the same entry.
                const QString id = schedule.scheduleId().value_or(QString());
                auto& collected = connection.collectedSchedules;
                const auto same = std::find_if(
                    collected.begin(), collected.end(),
                    [&](const auto& e) { return e.scheduleId().value_or(QString()) == id; });
                // Replacing in place keeps one entry per id. With A and B collected and a command
                // that merged B and C, the list ends as A, the new B, C.
                if (same != collected.end()) {
                    *same = schedule;
                } else {
                    collected.append(schedule);
                }
            }
        }
    });
}

void ContentDisplayViewModel::cancelSchedule(const QString& scheduleId) {
    try {
        // The pipeline is fetched inside the try because its first use opens the database, which
        // can throw as well as the change itself.
        contentPipeline().changes->cancelSchedule(scheduleId);
    } catch (const std::exception& error) {
        qCWarning(lcSchedule) << "cancelling schedule" << scheduleId << "failed:" << error.what();
    }
}

void ContentDisplayViewModel::updateContent(const nlohmann::ordered_json& payload) {
    try {
        contentPipeline().changes->updateContent(payload);
    } catch (const std::exception& error) {
        qCWarning(lcSchedule) << "content update failed:" << error.what();
    }
}

void ContentDisplayViewModel::deleteContent(const QString& contentId) {
    try {
        contentPipeline().changes->deleteContent(contentId);
    } catch (const std::exception& error) {
        qCWarning(lcSchedule) << "deleting content" << contentId << "failed:" << error.what();
    }
}

}  // namespace talvo
