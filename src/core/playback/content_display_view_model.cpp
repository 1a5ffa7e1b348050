/*
 * Turns the messages of the local schedule runner into actions on the playback screen, broker
 * notices and activity-log entries. fetchLocalSchedule() attaches to the runner and asks it for a
 * schedule; handleRunnerMessage() then sorts each message into an end, a content change or a
 * start. scheduleModel, filled when a schedule starts, is the shared state that the end notice,
 * the log entries and the re-layout read. Backend fetching and token work is forwarded to the
 * backend connection, which reaches back through the hooks set in the constructor.
 */
#include "core/playback/content_display_view_model.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/remote/message_publisher.h"
#include "core/remote/remote_command_handler.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/schedule/time_rules.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/telemetry/activity_logger.h"

namespace talvo {
namespace {

// Hands the operation through, or throws std::invalid_argument with its name when it is empty.
// Construction then fails at once, and the methods below can call these operations without testing
// them.
template <class F>
F required(F operation, const char* name) {
    if (!operation) {
        throw std::invalid_argument(
            std::string("ContentDisplayViewModel needs the screen operation ") + name);
    }
    return operation;
}

// The leading word of a runner message: the text before the first "~".
QString leadingWord(const QString& message) {
    // "update_schedule~c7~add~p1~image" gives "update_schedule"; a text without "~" comes back
    // whole.
    const qsizetype tilde = message.indexOf(u'~');
    return tilde < 0 ? message : message.left(tilde);
}

}  // namespace

ContentDisplayViewModel::ContentDisplayViewModel(ScreenOperations operations,
                                                 ContentDisplayServices services, QObject* parent)
    : QObject(parent),
      goToSplash(required(std::move(operations.goToSplash), "goToSplash")),
      takeScreenShot(required(std::move(operations.takeScreenShot), "takeScreenShot")),
      startContentCycle(required(std::move(operations.startContentCycle), "startContentCycle")),
      getUpdateContentList(
          required(std::move(operations.getUpdateContentList), "getUpdateContentList")),
      finishSchedule(required(std::move(operations.finishSchedule), "finishSchedule")),
      getInternetStatus(required(std::move(operations.getInternetStatus), "getInternetStatus")),
      deviceId(CacheHelper::getString(QString::fromLatin1(prefs::kId))),
      company(CacheHelper::getString(QString::fromLatin1(prefs::kCompany))),
      m_clock(services.clock != nullptr ? *services.clock : systemClock()),
      m_runner(services.runner),
      m_activityLogger(services.activityLogger),
      m_discardDownloads(services.discardDownloads),
      m_startServices(std::move(services.start)) {
    // The hooks hold a plain `this` and are handed over last, when all members are initialised.
    // The optional callbacks are tested when a hook runs, not here, so they can still be set after
    // construction.
    BackendConnection::Hooks hooks;
    hooks.fetchLocalSchedule = [this] { fetchLocalSchedule(); };
    hooks.goToSplash = [this] { goToSplash(); };
    hooks.finishSchedule = [this] { finishSchedule(); };
    // A looser test than the method isScheduleOnScreen(): it asks only whether the runner is
    // playing, not whether it plays the schedule held in scheduleModel. Before the first
    // fetchLocalSchedule() it answers false.
    hooks.isScheduleOnScreen = [this] {
        return isolateManager != nullptr && isolateManager->isRunnerPlaying();
    };
    hooks.clearDownloadQueue = [this] {
        if (clearDownloadQueue) {
            clearDownloadQueue();
        }
    };
    hooks.scheduleCollectionFunction = [this] {
        if (scheduleCollectionFunction) {
            scheduleCollectionFunction();
        } else {
            qCWarning(lcPlayback) << "fetched schedules are not ingested: no ingestion is set";
        }
    };
    hooks.checkForUpdate = [this](const SoftwareUpdate& offered) {
        if (checkForUpdate) {
            checkForUpdate(offered);
        } else {
            qCWarning(lcPlayback) << "an offered update is skipped: no update check is set";
        }
    };
    hooks.clearLocalStorage = [this] {
        if (clearLocalStorage) {
            clearLocalStorage();
        } else {
            qCWarning(lcPlayback) << "the wipe keeps the content files: no clearing is set";
        }
    };
    m_backend = std::make_unique<BackendConnection>(std::move(hooks), services.backend);
}

ContentDisplayViewModel::~ContentDisplayViewModel() {
    // Everything else this controller started goes with its members. The runner outlives it: it
    // forgets the schedule shown here, so the controller of the next screen starts afresh.
    if (m_listening && isolateManager != nullptr) {
        // Reached only if this controller attached itself in fetchLocalSchedule(); one that never
        // did leaves the runner's state alone.
        isolateManager->stopPlaying();
    }
}

// May be called repeatedly: each call asks the runner for a schedule again, but m_listening lets
// the signal be connected once. A second connection would deliver every message twice, and so
// start and log each schedule twice.
void ContentDisplayViewModel::fetchLocalSchedule() {
    if (m_runner == nullptr) {
        m_runner = &FetchLocalScheduleIsolateManager::instance();
    }
    m_runner->setRunnerStarted();
    isolateManager = m_runner;
    isolateManager->addSchedule();
    if (!m_listening) {
        m_listening = true;
        connect(isolateManager, &FetchLocalScheduleIsolateManager::responses, this,
                &ContentDisplayViewModel::handleRunnerMessage);
    }
}

void ContentDisplayViewModel::fetchScheduleIsolate() {
    endFirstFetchPause();
    m_backend->fetchScheduleIsolate();
}

void ContentDisplayViewModel::refreshIsolateFunction() {
    m_backend->refreshIsolateFunction();
}

void ContentDisplayViewModel::onErrorTokenRefresh() {
    m_backend->onErrorTokenRefresh();
}

void ContentDisplayViewModel::preferencesIsolateImage() {
    m_backend->preferencesIsolateImage();
}

void ContentDisplayViewModel::scheduleIsolateSyncFunction(const QString& body) {
    m_backend->scheduleIsolateSyncFunction(body);
}

// A start has no keyword of its own: whatever matches neither word is parsed as the JSON of a
// schedule. A "~" inside that JSON does no harm, because the cut-off text still matches neither
// word and the full message is passed on. A new kind of message needs its branch before the last
// else.
void ContentDisplayViewModel::handleRunnerMessage(const QString& message) {
    const QString word = leadingWord(message);
    if (word == QLatin1String(FetchLocalScheduleIsolateManager::kEndSchedule)) {
        scheduleEnded();
    } else if (word == QLatin1String("update_schedule")) {
        getUpdateContentList(message);
    } else {
        scheduleStarted(message);
    }
}

// Clears the shown flag first, so that relayoutScheduleOnScreen() does nothing from here on.
// scheduleModel keeps its values, because the notice and the log entry below must still name the
// schedule that ended.
void ContentDisplayViewModel::scheduleEnded() {
    m_scheduleShown = false;
    // A re-layout arranged by a remote update must not bring the ended schedule back.
    if (RemoteCommandHandler* commands = remoteCommands()) {
        commands->cancelRelayout();
    }
    // Each step stands alone: a failing screen or broker must not keep the next schedule away.
    ErrorGuard::run("finish schedule", [&] { finishSchedule(); });
    ErrorGuard::run("schedule completed notice", [&] {
        // Without a broker only this step is left: the return ends the lambda, and the log entry
        // and the request for the next schedule still follow.
        if (mqttService == nullptr) {
            return;
        }
        nlohmann::ordered_json notice;
        notice["status"] = "scheduleCompleted";
        notice["deviceId"] = deviceId.toStdString();
        notice["scheduleId"] = scheduleModel.scheduleId.toStdString();
        // The replace handler swaps invalid UTF-8 for the replacement character; the default
        // handler would throw, and the notice would not go out.
        mqttService->publish(
            QStringLiteral("scheduleCompleted"),
            QString::fromStdString(
                notice.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    });
    ErrorGuard::run("schedule ended log", [&] {
        // Uses the flag saved at the start instead of asking again, so the end entry matches its
        // start entry even if the stored row has changed or gone meanwhile.
        logScheduleEvent(QStringLiteral("Schedule Ended"),
                         m_scheduleIsSpecial ? QStringLiteral("Special Schedule Ended")
                                             : QStringLiteral("Schedule Ended"));
    });
    if (isolateManager != nullptr) {
        isolateManager->addSchedule();
    }
}

void ContentDisplayViewModel::scheduleStarted(const QString& message) {
    scheduleModel = SchedulePlayBackModel::fromJson(message);
    m_scheduleShown = true;
    // Must follow the assignment of scheduleModel, whose id and time stamp are used to find the
    // stored row.
    m_scheduleIsSpecial = isSpecialSchedule();
    // The start is logged before the partitions start, so that every "Play Started" of the
    // schedule comes after its "Schedule Started".
    ErrorGuard::run("schedule started log", [&] {
        logScheduleEvent(QStringLiteral("Schedule Started"),
                         m_scheduleIsSpecial ? QStringLiteral("Special Schedule Started")
                                             : QStringLiteral("Schedule Started"));
    });
    ErrorGuard::run("start content cycle", [&] { startContentCycle(QStringLiteral("viewModel")); });
}

// Finds the runner's row for the schedule in scheduleModel. Id and time stamp must both match, so
// a row with the same id but another time stamp does not count. Null means that no runner is
// attached or no row matches. The result points at the runner's row, so use it at once and do not
// keep it.
const ScheduleLocalDbModel* ContentDisplayViewModel::storedScheduleModel() const {
    if (isolateManager == nullptr) {
        return nullptr;
    }
    for (const ScheduleLocalDbModel& row : isolateManager->scheduleRows()) {
        if (row.scheduleId == scheduleModel.scheduleId &&
            row.scheduleTimeStamp == scheduleModel.scheduleTimeStamp) {
            return &row;
        }
    }
    return nullptr;
}

// The stored row decides when there is one. Otherwise isSpecial counts only without
// isSpecialUpcoming: true and false give special, true and true give not special.
bool ContentDisplayViewModel::isSpecialSchedule() const {
    if (const ScheduleLocalDbModel* stored = storedScheduleModel()) {
        return stored->isSpecial;
    }
    // No longer stored: a schedule marked for a coming interruption was marked special for it.
    return scheduleModel.isSpecial && !scheduleModel.isSpecialUpcoming;
}

// The own flag is not enough: if the runner already holds another id or time stamp, the answer is
// false although m_scheduleShown is still true.
bool ContentDisplayViewModel::isScheduleOnScreen() const {
    return m_scheduleShown && isolateManager != nullptr && isolateManager->isRunnerPlaying() &&
           isolateManager->tempScheduleId() == scheduleModel.scheduleId &&
           isolateManager->tempScheduleTimeStamp() == scheduleModel.scheduleTimeStamp;
}

// Lays the running schedule out again without a new "Schedule Started" entry, since it bypasses
// scheduleStarted(). Only name and layout are taken from the stored row; if there is none, the
// present model is laid out again.
void ContentDisplayViewModel::relayoutScheduleOnScreen() {
    if (!isScheduleOnScreen()) {
        return;
    }
    if (const ScheduleLocalDbModel* stored = storedScheduleModel()) {
        scheduleModel.scheduleName = stored->scheduleName;
        scheduleModel.dynamicLayout = stored->dynamicLayout;
    }
    startContentCycle(QStringLiteral("viewModel"));
}

// Takes id and name from scheduleModel at the time of the call, so an entry must be logged before
// the next schedule replaces the model. Without a logger the event leaves only a debug line.
void ContentDisplayViewModel::logScheduleEvent(const QString& logType,
                                               const QString& activityType) {
    if (m_activityLogger == nullptr) {
        qCDebug(lcPlayback) << "no activity log; not sending" << logType;
        return;
    }
    nlohmann::ordered_json document;
    document["logType"] = logType.toStdString();
    document["activityType"] = activityType.toStdString();
    document["logStatus"] = "INFO";
    document["deviceId"] = deviceId.toStdString();
    document["company"] = company.toStdString();
    document["scheduleId"] = scheduleModel.scheduleId.toStdString();
    document["scheduleName"] = scheduleModel.scheduleName.toStdString();
    document["logIndex"] = AppConfig::shared().logIndex.toStdString();
    document["currentTime"] = currentDateTimeUTC(m_clock).toStdString();
    m_activityLogger->elasticLogFunction(document);
}

}  // namespace talvo
