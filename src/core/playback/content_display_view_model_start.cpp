// The controller's start sequence and what it starts: the connectivity check and listener, the
// device and storage reports, the activity log and the broker session with its remote commands.
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

#include "core/backend/content_folder.h"
#include "core/playback/content_display_view_model.h"
#include "core/playback/controller_remote_operations.h"
#include "core/remote/mqtt_service.h"
#include "core/remote/remote_command_handler.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/jitter.h"
#include "core/runtime/logging.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/schedule/time_rules.h"
#include "core/startup/app_config.h"
#include "core/startup/player_config.h"
#include "core/telemetry/activity_log.h"
#include "core/telemetry/connectivity_listener.h"
#include "core/telemetry/connectivity_service.h"
#include "core/telemetry/device_reporter.h"
#include "core/telemetry/snapshot_uploader.h"
#include "platform/connectivity_notifier.h"
#include "platform/system_info.h"

namespace talvo {
namespace {

// The platform's notifier: one for the whole process, made at first use.
ConnectivityNotifier& sharedNotifier() {
    // A function-local static is initialised once, even with several threads, and lasts until the
    // process ends. Monitors of successive controllers can thus hold a reference to it.
    static const std::unique_ptr<ConnectivityNotifier> notifier = makeConnectivityNotifier();
    return *notifier;
}

// The configured broker address may be a bare host or carry a scheme and port.
QString brokerHost(const QString& configured) {
    if (configured.contains(QLatin1String("://"))) {
        const QUrl url(configured);
        if (url.isValid() && !url.host().isEmpty()) {
            return url.host();
        }
    }
    const qsizetype colon = configured.indexOf(u':');
    // Without a scheme the port is cut off: "broker:1883" gives "broker", and "broker" comes back
    // unchanged. The port in the address is not used; the session takes it from mqttPort.
    return colon < 0 ? configured : configured.left(colon);
}

PlayerConfig configFrom(const ControllerStartServices& services) {
    // Works on a copy, so the caller's configuration is not changed. Without one the defaults
    // apply, and in both cases the shared addresses and log credentials overwrite what was there.
    PlayerConfig config = services.config != nullptr ? *services.config : PlayerConfig{};
    // The shared configuration is the one fixed at start-up; it holds the addresses.
    const AppConfig& app = AppConfig::shared();
    config.app.baseUrl = app.baseUrl;
    config.app.cmsUrl = app.cmsUrl;
    config.app.mqttBaseUrl = app.mqttBaseUrl;
    config.app.elasticUrl = app.elasticUrl;
    config.app.elasticLogUserName = app.elasticLogUserName;
    config.app.elasticLogPassword = app.elasticLogPassword;
    config.app.elasticActivityIndex = app.logIndex;
    return config;
}

// Runs one step of the start sequence; a failure is reported and the sequence goes on.
template <class F>
bool runStep(const char* name, F&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        // Exception text can quote addresses or credentials, so it passes through redact before it
        // reaches the log.
        qCWarning(lcPlayback).noquote()
            << "start step" << name
            << "failed; going on:" << logging::redact(QString::fromUtf8(e.what()));
    } catch (...) {
        // Catches what does not derive from std::exception, so that such a throw cannot end the
        // sequence either.
        qCWarning(lcPlayback) << "start step" << name << "failed; going on";
    }
    return false;
}

// Wraps a continuation so that only its first call runs it.
std::function<void()> once(std::function<void()> action) {
    // The action sits behind a shared pointer because std::function is copied freely; all copies
    // must agree on whether it has run.
    auto pending = std::make_shared<std::function<void()>>(std::move(action));
    return [pending] {
        if (*pending) {
            // Moved out and cleared before it runs, so a call made from inside the action finds
            // nothing pending and returns.
            auto run = std::move(*pending);
            *pending = nullptr;
            run();
        }
    };
}

}  // namespace

// Member order is the reverse of destruction order and matters here. The timer factory and system
// information come before the parts that refer to them, the remote operations before the command
// handler built on them, and the broker session after both, so it goes first of the three. New
// members belong after whatever they point to.
struct ContentDisplayViewModel::StartParts {
    PlayerConfig config;
    QtTimerFactory qtTimers;
    TimerFactory* timers = nullptr;
    std::unique_ptr<SystemInfo> ownSystemInfo;
    std::unique_ptr<ActivityLog> activityLog;
    std::unique_ptr<QNetworkAccessManager> probeNetwork;
    std::unique_ptr<DeviceReporter> reporter;
    std::unique_ptr<SnapshotUploader> snapshots;
    std::unique_ptr<ConnectivityService> monitor;
    std::unique_ptr<ConnectivityListener> listener;
    std::unique_ptr<ControllerRemoteOperations> remoteOperations;
    std::unique_ptr<RemoteCommandHandler> commands;
    std::unique_ptr<MqttService> mqtt;
    TimerPtr firstFetch;  // the pause before the first fetch
    bool initStarted = false;
    bool initDone = false;
};

void ContentDisplayViewModel::StartPartsDeleter::operator()(StartParts* parts) const {
    // The header only declares StartParts, so a default deleter would need the full type wherever
    // the controller is destroyed. Keeping the delete here confines the type to this file.
    delete parts;
}

ContentDisplayViewModel::StartParts& ContentDisplayViewModel::parts() {
    // Made on first use, so calls such as sendDevicesInfo() or remoteCommandHandler() also work
    // before initFunction().
    if (!m_start) {
        m_start.reset(new StartParts);
        m_start->config = configFrom(m_startServices);
        m_start->timers =
            m_startServices.timers != nullptr ? m_startServices.timers : &m_start->qtTimers;
        // A supplied system information object stays the property of its provider; only one made
        // here is owned. The reporter keeps depending on it, so it has to outlive the start parts.
        const SystemInfo* system = m_startServices.systemInfo;
        if (system == nullptr) {
            m_start->ownSystemInfo = makeSystemInfo();
            system = m_start->ownSystemInfo.get();
        }
        m_start->reporter = std::make_unique<DeviceReporter>(*system);
        m_start->snapshots = std::make_unique<SnapshotUploader>();
    }
    return *m_start;
}

void ContentDisplayViewModel::initFunction(std::function<void()> started) {
    StartParts& p = parts();
    if (p.initStarted) {
        qCWarning(lcPlayback) << "the controller is already started";
        return;
    }
    // Set before any step runs, because the connectivity check may answer much later. A second
    // call in that gap is turned away although isStarted() is still false.
    p.initStarted = true;
    // Comes before the steps so that events logged by the listener and the downloads already find
    // a logger.
    ensureActivityLog();
    // Ingestion and the download log, unless whoever made the controller set their own.
    if (!scheduleCollectionFunction) {
        wireIngestion();
    }
    if (!logDownloadActivity) {
        logDownloadActivity = [this](const QString& activityType) { logActivity(activityType); };
    }
    if (!clearLocalStorage) {
        // The wipe leaves no media of the previous owner behind.
        clearLocalStorage = [] { ContentFolder::clear(); };
    }
    const ControllerStartServices::Steps& steps = m_startServices.steps;
    QPointer<ContentDisplayViewModel> self(this);

    // Steps 3 to 8, after the one-shot connectivity check. The device report is started, not
    // waited for: a backend that is slow to answer it holds back neither the first fetch nor the
    // broker session, and so not the stored timetable either.
    auto afterCheck = [this, self, started = std::move(started)](bool online) {
        // The check can answer after the controller is gone. The guarded pointer is then null, and
        // nothing of the controller may be touched.
        if (!self) {
            return;
        }
        // The flag is updated before the remaining steps, so the activity log and the listener's
        // first events already see the result of the check.
        setInternet(online);
        const ControllerStartServices::Steps& s = m_startServices.steps;
        runStep("internet status", [&] { getInternetStatus(); });
        runStep("connectivity listener", [&] {
            // A step supplied by the maker replaces the built-in one entirely; the same holds for
            // each step below.
            s.startConnectivityListener ? s.startConnectivityListener() : setInternetListener();
        });
        runStep("device report",
                [&] { s.sendDeviceReport ? s.sendDeviceReport() : sendDevicesInfo(); });
        runStep("storage report",
                [&] { s.startStorageReport ? s.startStorageReport() : storageStatPatch(); });
        runStep("schedule fetch",
                [&] { s.startScheduleFetch ? s.startScheduleFetch() : startScheduleFetch(); });
        runStep("broker session", [&] { s.startMqtt ? s.startMqtt() : _initializeMQTT(); });
        // Says that each step has been tried, not that it succeeded: a failed step has been logged
        // by runStep() and does not hold this back.
        m_start->initDone = true;
        if (started) {
            started();
        }
    };
    // Shared by all copies of the callback. A check may deliver its answer and then throw; the
    // fallback below would otherwise run the remaining steps a second time.
    auto checked = std::make_shared<bool>(false);
    auto afterCheckOnce = [checked, afterCheck](bool online) {
        if (!*checked) {
            *checked = true;
            afterCheck(online);
        }
    };

    // The database opens before the check because the schedule fetch, one of the later steps, asks
    // localDb for stored schedules.
    runStep("database", [&] { steps.openDatabase ? steps.openDatabase() : openLocalDb(); });
    const bool checkStarted = runStep("connectivity check", [&] {
        steps.checkInternet ? steps.checkInternet(afterCheckOnce)
                            : checkInternetOnce(afterCheckOnce);
    });
    // A check that threw may not answer any more, so the remaining steps are started from here.
    if (!checkStarted) {
        // The flag keeps its value; the listener corrects it with its first value.
        afterCheckOnce(isInternet);
    }
}

void ContentDisplayViewModel::startScheduleFetch() {
    StartParts& p = parts();
    Jitter& jitter = jitterOr(m_startServices.jitter);
    // The order of the tests matters: localDb is empty when its opening step was replaced or
    // failed early, so it is tested before it is asked. With nothing stored there is nothing to
    // play during a pause, so the fetch goes out immediately.
    if (jitter.percent() == 0 || !localDb || !localDb->hasSchedules()) {
        fetchScheduleIsolate();
        return;
    }
    // Playback starts before the pause is drawn, so the screen does not wait for the network.
    fetchLocalSchedule();
    const std::chrono::milliseconds pause = jitter.upTo(kFirstFetchPauseMax);
    qCInfo(lcPlayback) << "playing the stored timetable; the first schedule fetch in"
                       << pause.count() << "ms";
    // The handle is kept because it is what isFirstFetchPaused() looks at and what
    // endFirstFetchPause() drops to call the fetch off.
    p.firstFetch = p.timers->singleShot(pause, [this] { fetchScheduleIsolate(); });
}

void ContentDisplayViewModel::endFirstFetchPause() {
    if (m_start) {
        m_start->firstFetch.reset();
    }
}

bool ContentDisplayViewModel::isFirstFetchPaused() const {
    // A handle alone does not mean a pause, since it can still be there after the timer has fired;
    // the timer itself has to be active.
    return m_start && m_start->firstFetch && m_start->firstFetch->isActive();
}

bool ContentDisplayViewModel::isStarted() const {
    return m_start && m_start->initDone;
}

void ContentDisplayViewModel::openLocalDb() {
    // A separate object from the database handle of the ingestion pipeline, which opens its own.
    // This one serves the controller, for example the check for stored schedules at the start.
    localDb = std::make_unique<LocalDataBase>(
        QStringLiteral("schTable"), QStringLiteral("contListTable"), QStringLiteral("contTable"));
    localDb->initializeDatabase();
}

void ContentDisplayViewModel::checkInternetOnce(std::function<void(bool)> done) {
    if (m_startServices.checkInternetConnectivity) {
        m_startServices.checkInternetConnectivity(std::move(done));
        return;
    }
    StartParts& p = parts();
    // Kept in the start parts because the request outlasts this call, and destroying the manager
    // would take the pending reply with it.
    if (!p.probeNetwork) {
        p.probeNetwork = std::make_unique<QNetworkAccessManager>();
    }
    ConnectivityService::checkInternetConnectivity(*p.probeNetwork,
                                                   QUrl(p.config.connectivityProbeUrl),
                                                   m_startServices.probeTimeout, std::move(done));
}

void ContentDisplayViewModel::setInternet(bool online) {
    // A repeated value sends no signal. As the flag begins as true, a first check that finds the
    // device online is silent, and one that finds it offline emits once.
    if (isInternet == online) {
        return;
    }
    // Written before the signal, so a slot that reads isInternet sees the new value.
    isInternet = online;
    emit isInternetChanged(online);
}

void ContentDisplayViewModel::ensureActivityLog() {
    StartParts& p = parts();
    // A logger supplied through the services is kept and none is made. The test also makes a
    // second call harmless to the existing log.
    if (m_activityLogger != nullptr) {
        return;
    }
    ElasticClient::Settings cluster;
    cluster.url = p.config.app.elasticUrl;
    cluster.userName = p.config.app.elasticLogUserName;
    cluster.password = p.config.app.elasticLogPassword;
    ActivityLog::Services services;
    services.clock = &m_clock;
    services.timers = p.timers;
    // Asked through a callback so that the log sees the current state at each send, not the state
    // at the time it was made.
    services.isOnline = [this] { return isInternet; };
    services.jitter = m_startServices.jitter;
    p.activityLog = std::make_unique<ActivityLog>(cluster, services);
    m_activityLogger = p.activityLog.get();
}

bool ContentDisplayViewModel::deviceInfoStatus() const {
    return m_start && m_start->reporter->deviceInfoStatus();
}

bool ContentDisplayViewModel::storageStatInfoStatus() const {
    return m_start && m_start->reporter->storageStatInfoStatus();
}

void ContentDisplayViewModel::sendDevicesInfo(std::function<void()> answered) {
    StartParts& p = parts();
    // The end can be reached from the answer or from the send that did not go out, and the
    // caller's function must run once. A missing function becomes an empty one, so finish() needs
    // no test.
    auto finish = once(answered ? std::move(answered) : std::function<void()>([] {}));
    if (!m_startServices.displayMetrics) {
        qCWarning(lcTelemetry) << "device report not sent: the screen gave no display size";
        finish();
        return;
    }
    const DisplayMetrics display = m_startServices.displayMetrics();
    // The slot must remove its own connection, which exists only after connect() returns. The
    // shared handle is captured first and filled afterwards.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(p.reporter.get(), &DeviceReporter::deviceReportAnswered, this,
                          [connection, finish](bool) {
                              // The reporter's signal serves every device report. Without this,
                              // each later report, such as one sent by the connectivity listener,
                              // would call this slot again.
                              QObject::disconnect(*connection);
                              finish();
                          });
    // Connected before sending, so an answer given during the call is not missed. A false result
    // means no report went out and no answer will follow, so the wait is ended here.
    if (!p.reporter->sendDevicesInfo(display)) {
        QObject::disconnect(*connection);
        finish();
    }
}

void ContentDisplayViewModel::storageStatPatch() {
    parts().reporter->storageStatPatch();
}

void ContentDisplayViewModel::setInternetListener() {
    StartParts& p = parts();
    // The listener doubles as the mark that monitoring is set up; a second one would react twice
    // to each change.
    if (p.listener) {
        return;
    }
    ConnectivityListener::Actions actions;
    actions.logActivity = [this](const QString& type) { logActivity(type); };
    actions.deviceInfoStatus = [this] { return deviceInfoStatus(); };
    actions.sendDevicesInfo = [this] { sendDevicesInfo(); };
    actions.storageStatInfoStatus = [this] { return storageStatInfoStatus(); };
    actions.storageStatPatch = [this] { storageStatPatch(); };
    actions.syncLocalLogs = [this] { syncLocalLogs(); };
    actions.fetchScheduleIsolate = [this] {
        // The listener's first online value can arrive right after the start. Fetching then would
        // cut the random pause short and bring the fleet's requests back together.
        if (isFirstFetchPaused()) {
            qCInfo(lcPlayback) << "schedule fetch left to the start's pause";
            return;
        }
        fetchScheduleIsolate();
    };
    actions.setInternet = [this](bool online) { setInternet(online); };
    actions.getInternetStatus = [this] { getInternetStatus(); };
    // Only settles which runner is used; it neither starts it nor listens to it, which is the work
    // of fetchLocalSchedule().
    actions.ensureRunner = [this] {
        if (m_runner == nullptr) {
            m_runner = &FetchLocalScheduleIsolateManager::instance();
        }
    };
    p.listener = std::make_unique<ConnectivityListener>(std::move(actions), m_clock);

    ConnectivityService::Settings settings;
    // The monitor probes a host name, while the one-time check at the start requests a URL; the
    // two are configured separately.
    settings.probeHost = p.config.connectivityProbeHost;
    settings.offlineRecheck = m_startServices.offlineRecheck;
    settings.jitter = m_startServices.jitter;
    ConnectivityNotifier& notifier =
        m_startServices.notifier != nullptr ? *m_startServices.notifier : sharedNotifier();
    p.monitor = std::make_unique<ConnectivityService>(notifier, *p.timers, settings,
                                                      m_startServices.lookup);
    connect(p.monitor.get(), &ConnectivityService::internetChanged, this, [this](bool online) {
        // Reached through m_start instead of the local reference. The guard keeps an exception
        // from one of the listener's reactions from travelling into the signal's sender.
        ErrorGuard::run("connectivity value", [&] { m_start->listener->onValue(online); });
    });
    // Started last: the listener exists and is connected by now, so the very first value reaches
    // it.
    p.monitor->start();
}

ConnectivityListener* ContentDisplayViewModel::connectivityListener() const {
    return m_start ? m_start->listener.get() : nullptr;
}

RemoteCommandHandler* ContentDisplayViewModel::remoteCommands() const {
    return m_start ? m_start->commands.get() : nullptr;
}

RemoteCommandHandler& ContentDisplayViewModel::remoteCommandHandler() {
    StartParts& p = parts();
    // The operations are made first because the handler is built on a reference to them. Later
    // calls return the same handler, so commands share its state.
    if (!p.commands) {
        p.remoteOperations = std::make_unique<ControllerRemoteOperations>(*this);
        p.commands = std::make_unique<RemoteCommandHandler>(*p.remoteOperations, *p.timers);
    }
    return *p.commands;
}

void ContentDisplayViewModel::logActivity(const QString& activityType) {
    // The ordered type keeps the fields in the order in which they are added here.
    nlohmann::ordered_json document;
    document["logType"] = "Player-Screen";
    document["activityType"] = activityType.toStdString();
    document["logStatus"] = "INFO";
    document["deviceId"] = deviceId.toStdString();
    document["company"] = company.toStdString();
    document["logIndex"] = "player-app-activity-logs-v2";
    document["currentTime"] = currentDateTimeUTC(m_clock).toStdString();
    elasticLogActivity({document});
}

void ContentDisplayViewModel::elasticLogActivity(const QList<nlohmann::ordered_json>& documents) {
    // Before the log exists, events are dropped with a debug line rather than kept for later.
    if (m_activityLogger == nullptr) {
        qCDebug(lcPlayback) << "no activity log; not sending" << documents.size() << "documents";
        return;
    }
    m_activityLogger->elasticLogActivity(documents);
}

void ContentDisplayViewModel::syncLocalLogs() {
    if (m_activityLogger != nullptr) {
        m_activityLogger->syncLocalLogs();
    }
}

void ContentDisplayViewModel::fetchSnapShotNetworkCall(const QString& path,
                                                       const QString& requestId,
                                                       const QString& device) {
    parts().snapshots->fetchSnapShotNetworkCall(path, requestId, device);
}

void ContentDisplayViewModel::_initializeMQTT() {
    StartParts& p = parts();
    if (p.mqtt) {
        return;
    }
    MqttService::Settings settings;
    // Supplied settings are used whole; nothing from the configuration is mixed in, so they must
    // be complete, including host and client id.
    if (m_startServices.mqtt) {
        settings = *m_startServices.mqtt;
    } else {
        settings.host = brokerHost(p.config.app.mqttBaseUrl);
        settings.port = p.config.mqttPort;
        // An MQTT broker allows one session per client id and closes the older one when the id
        // connects again, so this has to be unique to the device.
        settings.clientId = deviceId;
        settings.userName = p.config.mqttUserName;
        settings.password = p.config.mqttPassword;
        settings.caFile = p.config.caFile;
        settings.maxMessageBytes = p.config.mqttMaxMessageBytes;
        settings.jitter = m_startServices.jitter;
    }
    p.mqtt = std::make_unique<MqttService>(settings, *p.timers);
    mqttService = p.mqtt.get();
    // Called for its effect: the message slot below uses the handler without testing for it, so it
    // must exist before the first message.
    remoteCommandHandler();
    const QString topic = RemoteCommandHandler::topicFor(deviceId);
    connect(p.mqtt.get(), &MqttService::messageReceived, this,
            [this, topic](const QString& received, const QByteArray& payload) {
                // Only the device's own topic carries commands; an empty payload carries none.
                if (received != topic || payload.isEmpty()) {
                    return;
                }
                ErrorGuard::run("remote command",
                                [&] { m_start->commands->handlePayload(payload); });
            });
    // Subscribe once the first attempt has ended, connected or not; the session keeps the topic
    // and subscribes again on every later connection.
    auto subscribeOnce = std::make_shared<QMetaObject::Connection[]>(2);
    // Captures the shared handles by value; both entries are filled after this lambda is made, and
    // it sees them because the array is shared.
    const auto subscribe = [session = p.mqtt.get(), topic, subscribeOnce] {
        // Both connections go at the first outcome. If the first attempt fails, the topic is
        // handed over then, and a later successful connection does not run this slot again.
        QObject::disconnect(subscribeOnce[0]);
        QObject::disconnect(subscribeOnce[1]);
        session->subscribe(topic);
    };
    subscribeOnce[0] = connect(p.mqtt.get(), &MqttService::connected, this, subscribe);
    subscribeOnce[1] = connect(p.mqtt.get(), &MqttService::connectionFailed, this, subscribe);
    // Connecting comes after all the slots are in place, so neither an early outcome nor an early
    // message is lost.
    p.mqtt->connect();
}

}  // namespace talvo
