/*
 * Runs the player's core for one simulated player and turns what it does into the shared fleet
 * counters. start() opens the thread's data folder and settings store, then goes through
 * activation or straight to startPlayer(), which builds the controller with screen operations that
 * do nothing or only count. Once the controller calls back, watchController() ties its log and
 * broker signals to the counters. stop() takes it all down in reverse and closes the store. The
 * counters belong to the caller and must outlive the player.
 */
#include "simulated_player.h"

#include <QFile>

#include "core/activation/app_routes.h"
#include "core/activation/uuid_validation_flow.h"
#include "core/playback/content_display_view_model.h"
#include "core/remote/mqtt_service.h"
#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/settings/prefs_keys.h"
#include "core/startup/paths.h"
#include "core/telemetry/activity_log.h"
#include "core/telemetry/screenshot_files.h"

namespace talvo::fleet {
namespace {

// A 1x1 grey PNG: what a simulated screen's capture uploads.
const QByteArray kCapture = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==");

}  // namespace

SimulatedPlayer::SimulatedPlayer(Settings settings, FleetCounters& counters)
    : m_settings(std::move(settings)), m_counters(counters) {}

// Defined here because the header only forward-declares the classes held by unique_ptr, and
// deleting them needs their full definitions.
SimulatedPlayer::~SimulatedPlayer() = default;

void SimulatedPlayer::start() {
    // The folder and the thread's own store are chosen before init() opens the store, and the
    // activation flag is read from it only after that. The timer factory is made here, not in the
    // constructor, so that it is created on the player's thread.
    Paths::setDataDirForThisThread(m_settings.dataDir);
    CacheHelper::useOwnStoreOnThisThread();
    CacheHelper::init();
    m_timers = std::make_unique<QtTimerFactory>();
    ++m_counters.started;
    if (CacheHelper::getBool(prefs::kIsActivate)) {
        startPlayer();
        return;
    }
    UuidValidationFlow::Services services;
    services.clock = &systemClock();
    services.timers = m_timers.get();
    // The fleet's backend is the one that matters; the probe of a real player is not.
    services.checkConnectivity = [](std::function<void(bool)> done) { done(true); };
    m_activation = std::make_unique<UuidValidationFlow>(services, [this](const QString& route) {
        // The flow's other routes are ignored. The work is queued because m_activation.reset()
        // destroys the flow, and with it this callback, which would otherwise still be running.
        if (route == QLatin1String(AppRoutes::kVideoPlayer)) {
            // Not from inside the flow's own call.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_activation.reset();
                    startPlayer();
                },
                Qt::QueuedConnection);
        }
    });
    m_activation->initFunction();
}

void SimulatedPlayer::startPlayer() {
    ++m_counters.activated;
    m_runner = std::make_unique<FetchLocalScheduleIsolateManager>(systemClock(), *m_timers);
    ScreenOperations operations;
    operations.finishSchedule = [] {};
    operations.getInternetStatus = [] {};
    operations.getUpdateContentList = [](const QString&) {};
    operations.goToSplash = [this] { ++m_counters.wipes; };
    operations.startContentCycle = [](const QString&) {};
    // A command that asks for a screenshot is the fleet's command: it counts as handled here, and
    // answered once its upload has been answered.
    operations.takeScreenShot = [this](std::function<void(const QString&)> done) {
        // Counted before the file is written, so a capture that fails is still a handled command.
        // The send time is -1 until a first command is sent, and then no latency is recorded. A
        // command sent at 5000 ms and handled at 5120 ms adds 120.
        ++m_counters.commandsHandled;
        const int64_t sentAt = m_counters.commandSentAtMs.load();
        if (sentAt >= 0) {
            m_counters.addLatency(sentAt, systemClock().monotonicMs() - sentAt);
        }
        const QString path = ScreenshotFiles::newCapturePath();
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(kCapture) < 0) {
            done(QStringLiteral("error"));
            return;
        }
        // Closed before done() is told the path, so the whole image is on disk when the file is
        // read for upload.
        file.close();
        done(path);
    };
    ContentDisplayServices services;
    services.clock = &systemClock();
    services.runner = m_runner.get();
    services.backend.timers = m_timers.get();
    services.start.config = m_settings.config;
    services.start.timers = m_timers.get();
    services.start.notifier = m_settings.notifier;
    services.start.displayMetrics = [] { return DisplayMetrics{1920, 1080, 1}; };
    services.discardDownloads = !m_settings.downloads;
    m_controller = std::make_unique<ContentDisplayViewModel>(std::move(operations), services);
    m_controller->wireIngestion();
    // Keeps a copy of the function already set and puts a counting wrapper in its place. The copy
    // is needed: calling the member from inside the wrapper would call the wrapper again without
    // end.
    auto ingest = m_controller->scheduleCollectionFunction;
    m_controller->scheduleCollectionFunction = [this, ingest] {
        ++m_counters.fetchCycles;
        ingest();
    };
    m_controller->initFunction([this] { watchController(); });
}

void SimulatedPlayer::watchController() {
    if (auto* log = dynamic_cast<ActivityLog*>(m_controller->activityLogger())) {
        connect(log, &ActivityLog::documentAnswered, this, [this](bool sent) {
            ++(sent ? m_counters.documentsSent : m_counters.documentsFailed);
        });
    }
    auto* session = dynamic_cast<MqttService*>(m_controller->mqttService);
    if (session == nullptr) {
        return;
    }
    connect(session, &MqttService::connected, this, [this] {
        ++m_counters.connectAttempts;
        // m_connected records whether this player is included in the shared gauge, so a repeated
        // signal cannot add or subtract it twice.
        if (!m_connected) {
            m_connected = true;
            ++m_counters.connected;
        }
    });
    connect(session, &MqttService::disconnected, this, [this] {
        ++m_counters.brokerLosses;
        if (m_connected) {
            m_connected = false;
            --m_counters.connected;
        }
    });
    connect(session, &MqttService::connectionFailed, this, [this](const QString& error) {
        ++m_counters.connectAttempts;
        ++m_counters.brokerFailures;
        m_counters.addError(QStringLiteral("broker: ") + error);
    });
    // The session may have connected before the handlers above were attached, and that signal is
    // not repeated, so the gauge is brought up to date here.
    if (session->isConnected() && !m_connected) {
        m_connected = true;
        ++m_counters.connected;
    }
}

void SimulatedPlayer::stop() {
    // Users go before what they use: the controller holds plain pointers to the runner and the
    // timers, and the runner was given a reference to the timers.
    m_activation.reset();
    m_controller.reset();
    m_runner.reset();
    m_timers.reset();
    // With the controller gone, a player that was still connected is taken out of the gauge here.
    // The store is flushed and closed last, so settings saved during the teardown are written too.
    if (m_connected) {
        m_connected = false;
        --m_counters.connected;
    }
    CacheHelper::flush();
    CacheHelper::close();
}

}  // namespace talvo::fleet
