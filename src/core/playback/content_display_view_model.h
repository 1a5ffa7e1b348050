#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/backend/backend_connection.h"
#include "core/model/schedule_play_back_model.h"
#include "core/playback/controller_start_services.h"
#include "core/runtime/clock.h"
#include "core/store/local_data_base.h"

namespace talvo {

class ActivityLogger;
class DownloadManager;
class ScheduleIngestion;
class ConnectivityListener;
class FetchLocalScheduleIsolateManager;
class MessagePublisher;
class RemoteCommandHandler;

// The operations of the screen that makes the controller; every one is required.
struct ScreenOperations {
    std::function<void()> finishSchedule;
    std::function<void()> getInternetStatus;
    std::function<void(const QString& message)> getUpdateContentList;
    std::function<void()> goToSplash;
    std::function<void(const QString& label)> startContentCycle;
    // Captures the screen and hands the path of the written file, or "error", to `done`.
    std::function<void(std::function<void(const QString& result)> done)> takeScreenShot;
};

// What the controller reaches besides the screen. Absent entries take the process's own
// (system clock, the process's runner); an absent logger sends no activity logs.
struct ContentDisplayServices {
    const Clock* clock = nullptr;
    FetchLocalScheduleIsolateManager* runner = nullptr;
    ActivityLogger* activityLogger = nullptr;
    // Timers, time-outs and folders of the backend side (schedule fetch, token refresh, image).
    BackendConnection::Options backend{};
    // The start sequence and what it starts (see ControllerStartServices).
    ControllerStartServices start{};
    // Downloaded files are emptied once whole (DownloadManager::Services::discardBodies).
    bool discardDownloads = false;
};

// The controller of the partition screen, through which every other subsystem reaches the screen.
// It holds the six operations that the screen hands it and never includes anything of the screen
// itself.
class ContentDisplayViewModel : public QObject {
    Q_OBJECT

  public:
    // Throws std::invalid_argument when an operation is missing. Reads the settings "id" and
    // "company" ("" when absent).
    explicit ContentDisplayViewModel(ScreenOperations operations,
                                     ContentDisplayServices services = {},
                                     QObject* parent = nullptr);
    // Stops everything it started; the runner forgets the schedule it showed.
    ~ContentDisplayViewModel() override;

    // Starts the local schedule runner and, on the first call only, listens to its messages.
    void fetchLocalSchedule();

    // Handles one runner message: "end_schedule..." clears the screen, publishes the completion
    // notice, logs the end and selects again; "update_schedule~..." goes to the screen's content
    // lists; anything else is a schedule message that starts a schedule on screen.
    void handleRunnerMessage(const QString& message);

    // Whether a schedule is on screen: its start has reached the screen, its end has not, and the
    // runner still plays it.
    bool isScheduleOnScreen() const;
    // Lays the schedule on screen out again, with its name and layout as stored now (a remote
    // update may have changed them). Nothing when no schedule is on screen.
    void relayoutScheduleOnScreen();

    // The screen's operations, in the order of the screen's fields.
    std::function<void()> goToSplash;
    std::function<void(std::function<void(const QString&)>)> takeScreenShot;
    std::function<void(const QString&)> startContentCycle;
    std::function<void(const QString&)> getUpdateContentList;
    std::function<void()> finishSchedule;
    std::function<void()> getInternetStatus;

    // The broker connection, set when it is started; none until then.
    MessagePublisher* mqttService = nullptr;
    // The schedule on screen, replaced from each schedule-start message of the runner.
    SchedulePlayBackModel scheduleModel;
    QString deviceId;
    QString company;
    // The local schedule runner, taken by fetchLocalSchedule().
    FetchLocalScheduleIsolateManager* isolateManager = nullptr;

    // The backend side (core/backend/backend_connection.h): the paged schedule fetch, whose pages
    // are collected in backend().collectedSchedules and backend().collectedNonSyncIds; the token
    // refresh and the device wipe; the background image; the schedule-sync notice.
    void fetchScheduleIsolate();
    void refreshIsolateFunction();
    void onErrorTokenRefresh();
    void preferencesIsolateImage();
    void scheduleIsolateSyncFunction(const QString& body);
    BackendConnection& backend() { return *m_backend; }

    // Set by whoever provides them; each unset one is skipped with a warning.
    // Ingestion of the collection; a fetch cycle calls it after its last page.
    std::function<void()> scheduleCollectionFunction;
    // Empties the download queue; a fetch cycle calls it just before ingestion.
    std::function<void()> clearDownloadQueue;
    // Hands the update record of a completed fetch to the update check (it runs on its own).
    std::function<void(const SoftwareUpdate& offered)> checkForUpdate;
    // The wipe's deletion of the downloaded content files.
    std::function<void()> clearLocalStorage;

    // ---- Ingestion, cancellation and live content changes
    // (content_display_view_model_changes.cpp) ----
    // Fills scheduleCollectionFunction (ingestion of backend().collectedSchedules into the
    // database, downloads through downloadManager(), then the runner chooses again) and
    // clearDownloadQueue. Call once before the first schedule fetch.
    void wireIngestion();
    // Remote commands; each returns when done and handles (logs) its own failure.
    // A command's schedules merge into the stored timetable (ScheduleIngestion::mergeSchedules);
    // the runner then chooses again.
    void mergeSchedules(const QList<ScheduleModel>& schedules);
    void cancelSchedule(const QString& scheduleId);
    void updateContent(const nlohmann::ordered_json& payload);
    void deleteContent(const QString& contentId);
    // Made on first use (throws when the database cannot be opened).
    DownloadManager& downloadManager();
    ScheduleIngestion& ingestion();
    // Where the download manager sends "Content Downloaded <id>" and "Error Downloading Content
    // <id>"; unset: not logged.
    std::function<void(const QString& activityType)> logDownloadActivity;

  private:
    struct ContentPipeline;
    ContentPipeline& contentPipeline();
    FetchLocalScheduleIsolateManager& runner();
    std::shared_ptr<ContentPipeline> m_contentPipeline;
    // ---- end of the ingestion and content-change block ----

  private:
    void scheduleEnded();
    void scheduleStarted(const QString& message);
    void logScheduleEvent(const QString& logType, const QString& activityType);
    // Whether the schedule in scheduleModel is a special one by its own stored value: the
    // selection also marks a normal schedule that a special will interrupt as special.
    bool isSpecialSchedule() const;
    // The runner's stored row of the schedule in scheduleModel (same occurrence), or nullptr.
    const ScheduleLocalDbModel* storedScheduleModel() const;

    const Clock& m_clock;
    FetchLocalScheduleIsolateManager* m_runner;
    ActivityLogger* m_activityLogger;
    bool m_discardDownloads;
    bool m_listening = false;
    // The schedule on screen is special by its own value (its start and end are logged so).
    bool m_scheduleIsSpecial = false;
    // Between a schedule's start message and its end message.
    bool m_scheduleShown = false;
    std::unique_ptr<BackendConnection> m_backend;

    // ---- Start sequence, connectivity, activity log, reports and remote commands
    // (content_display_view_model_start.cpp) ----
  public:
    // The start sequence, in this order: open the database into `localDb`; check connectivity
    // once into `isInternet`; the screen's getInternetStatus; start the connectivity listener;
    // start the device report (its answer is not waited for); start the storage report; start the
    // schedule fetch (see startScheduleFetch); open the broker session and subscribe to
    // "device/" + deviceId. A step that
    // fails is logged and the sequence goes on with the next. Returns at once; `started`
    // (optional) runs when the last step has been started. A second call does nothing.
    void initFunction(std::function<void()> started = {});
    bool isStarted() const;

    // Connectivity: true until the start check says otherwise; isInternetChanged on each change.
    bool isInternet = true;
    void setInternet(bool online);
    // The controller's database handle, opened by initFunction (none before).
    std::unique_ptr<LocalDataBase> localDb;

    // The device and storage reports; each flag becomes true once its report was accepted.
    bool deviceInfoStatus() const;
    bool storageStatInfoStatus() const;
    // Starts the device report; `answered` (optional) runs once it has answered, or at once when
    // it could not be sent.
    void sendDevicesInfo(std::function<void()> answered = {});
    void storageStatPatch();
    // Starts the connectivity monitor and its reactions (once).
    void setInternetListener();
    // The start's schedule fetch. With a stored timetable and a jitter above 0 %, the stored
    // timetable plays at once and the fetch comes after a random pause of up to
    // kFirstFetchPauseMax (a site-wide power cut brings every screen of a fleet up in the same
    // second); until then the connectivity listener's fetch waits for it too. Otherwise the
    // fetch starts at once. Any other fetch started meanwhile ends the pause.
    static constexpr std::chrono::seconds kFirstFetchPauseMax{30};
    void startScheduleFetch();
    bool isFirstFetchPaused() const;

    // The activity log: a player-screen event; a batch of documents (the partitions' playback
    // events); the re-sending of kept documents.
    void logActivity(const QString& activityType);
    void elasticLogActivity(const QList<nlohmann::ordered_json>& documents);
    void syncLocalLogs();
    ActivityLogger* activityLogger() const { return m_activityLogger; }

    // Uploads a screenshot for a remote request.
    void fetchSnapShotNetworkCall(const QString& path, const QString& requestId,
                                  const QString& device);

    // The parts started by initFunction (null before).
    ConnectivityListener* connectivityListener() const;
    RemoteCommandHandler* remoteCommands() const;
    // The handler of the remote commands, made on first use (the broker session hands it its
    // messages).
    RemoteCommandHandler& remoteCommandHandler();

  signals:
    void isInternetChanged(bool online);

  private:
    struct StartParts;
    struct StartPartsDeleter {
        void operator()(StartParts* parts) const;
    };
    StartParts& parts();
    void openLocalDb();
    void checkInternetOnce(std::function<void(bool online)> done);
    void _initializeMQTT();
    void ensureActivityLog();
    void endFirstFetchPause();

    ControllerStartServices m_startServices;
    std::unique_ptr<StartParts, StartPartsDeleter> m_start;
    // ---- end of the start sequence block ----
};

}  // namespace talvo
