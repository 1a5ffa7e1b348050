#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "core/backend/api_schedule_isolates_manager.h"
#include "core/backend/http_call.h"
#include "core/backend/preferences_image_manager.h"
#include "core/backend/token_refresher.h"
#include "core/model/non_sync_schedule_ids.h"
#include "core/model/schedule_model.h"
#include "core/model/schedule_response.h"
#include "core/runtime/timer_factory.h"

namespace talvo {

// The controller's side of the backend: the paged schedule fetch and the collection of its
// pages, the token refresh and the device wipe, the background image and the schedule-sync
// notice. The controller owns one and reaches the screen, the runner, ingestion and the update
// procedure only through the hooks. Lives on the main thread.
//
// The collection: each fetch cycle collects into `collectedSchedules` of its own. A reply to page
// "1" that reads as a page starts it (empties the list); every page appends its schedules and its
// unconfirmed ids; only a cycle that received its last page hands its list to ingestion, which
// replaces the stored timetable with it. A failure reply drops the cycle's list: a cycle that did
// not complete never replaces (nor shrinks) what is stored. Remote commands do not ingest this
// list; they merge into the stored timetable (and into the list of a cycle under way).
//
// Only the newest fetch manager runs: a new fetch ends the earlier manager and its worker.
class BackendConnection : public QObject {
    Q_OBJECT

  public:
    struct Hooks {
        // Local playback after a failure reply of the schedule fetch (required).
        std::function<void()> fetchLocalSchedule;
        // Back to the start screen after the wipe (required).
        std::function<void()> goToSplash;
        // Moves the screen to its idle view (required).
        std::function<void()> finishSchedule;
        // Whether a schedule is on screen; a changed background then waits for the idle view.
        // Absent: never.
        std::function<bool()> isScheduleOnScreen;
        // A fetch cycle has collected its last page: empty the download queue, then ingest the
        // collection without waiting. Absent: the collection stays, with a warning.
        std::function<void()> clearDownloadQueue;
        std::function<void()> scheduleCollectionFunction;
        // Hands the last page's update record to the update check, which decides and runs on
        // its own: ingestion never waits for it. Absent: offered updates are logged and skipped.
        std::function<void(const SoftwareUpdate& offered)> checkForUpdate;
        // The wipe's parts: delete the downloaded content files, then every stored schedule and
        // content row. Absent deleteAllTasks: the database file of this build is cleared directly.
        std::function<void()> clearLocalStorage;
        std::function<void()> deleteAllTasks;
    };

    struct Options {
        TimerFactory* timers = nullptr;  // default: Qt timers
        http::Timeouts apiTimeouts = http::kApiTimeouts;
        http::Timeouts downloadTimeouts = http::kDownloadTimeouts;
        std::chrono::milliseconds fetchPause = ApiScheduleIsolatesManager::kCyclePause;
        Jitter* jitter = nullptr;  // spreads the fetch pauses; absent: the process's own
        QString imageFolder;       // with a final "/"; "": the data folder's "BackImage/"
    };

    // Throws std::invalid_argument when a required hook is missing.
    BackendConnection(Hooks hooks, Options options, QObject* parent = nullptr);
    ~BackendConnection() override;

    // Starts a fetch with the stored access token; returns without waiting for any page. Ends the
    // earlier fetch manager.
    void fetchScheduleIsolate();
    // Renews the access token (or joins the renewal under way). When it succeeds, fetches the
    // background image and starts a new schedule fetch; when the backend refuses the stored
    // refresh token, wipes the device.
    void refreshIsolateFunction();
    // The wipe: forgets the activation, deletes the downloaded content and the stored schedules
    // and goes back to the start screen. Also ends the schedule fetch and keeps this connection
    // from fetching again, so a wiped device neither polls with its dead token nor stores a
    // late renewal.
    void onErrorTokenRefresh();
    // Fetches the background-image preference and brings the image into place; returns at once.
    void preferencesIsolateImage();
    // Sends the schedule-sync notice with the JSON text `body`; on success empties
    // `collectedNonSyncIds`.
    void scheduleIsolateSyncFunction(const QString& body);

    // The fetch's handlers (public for tests).
    void onPageReply(const QString& reply, const QString& page);
    void onCycleDone();

    // The schedules of the fetch cycle under way (or of the last completed one).
    QList<ScheduleModel> collectedSchedules;
    QList<NonSyncScheduleIds> collectedNonSyncIds;
    bool isCollectingSchedules = false;
    // The last page read.
    std::optional<ScheduleResponse> scheduleResp;

    // The current fetch manager (null before the first fetch and after the wipe).
    ApiScheduleIsolatesManager* apiIsolateManager() const { return m_apiIsolateManager.data(); }
    bool isRefreshing() const { return m_refresher.isRefreshing(); }
    bool hasWiped() const { return m_wiped; }
    // The image folder in use, ending with "/".
    QString imageFolder() const;

  private:
    void refreshEnded(TokenRefresher::Outcome outcome);
    void ingest();
    // A cycle that fails is dropped: what it collected is never stored.
    void dropCycle();
    void refreshIdleView();
    void endFetchManager();

    Hooks m_hooks;
    Options m_options;
    TokenRefresher m_refresher;
    QPointer<ApiScheduleIsolatesManager> m_apiIsolateManager;
    bool m_wiped = false;
};

}  // namespace talvo
