/*
 * Keeps the schedule fetch running and reacts to its replies. A fetch manager hands over pages one
 * by one; they are gathered until the cycle ends, then an update offer is passed on and the
 * schedules are ingested. A "401" starts a token refresh instead, whose outcome leads to a new
 * manager with the new token, to a wipe of the device, or to nothing. Once wiped, fetches and
 * refreshes are refused.
 */
#include "core/backend/backend_connection.h"

#include <stdexcept>

#include "core/backend/one_shot_call.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"

namespace talvo {
namespace {

// Returns the hook unchanged, or throws std::invalid_argument naming it when it is empty.
template <class F>
F required(F hook, const char* name) {
    if (!hook) {
        throw std::invalid_argument(std::string("BackendConnection needs the hook ") + name);
    }
    return hook;
}

QString stored(const char* key) {
    return CacheHelper::getString(QString::fromLatin1(key));
}

// An empty result means the reply is a failure text, a status code or a body that is not a
// schedule page.
std::optional<ScheduleResponse> readPage(const QString& reply) {
    try {
        return ScheduleResponse::fromJsonText(reply.toUtf8());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Removed by the wipe, in this order.
constexpr const char* kWipedKeys[] = {
    prefs::kCompany,
    prefs::kName,
    prefs::kPlayerAppVersion,
    prefs::kId,
    prefs::kIsActivate,
    prefs::kIsDeviceInfoAdded,
    prefs::kBearerToken,
    prefs::kImageBackGround,
    prefs::kImageBackGroundType,
};

}  // namespace

BackendConnection::BackendConnection(Hooks hooks, Options options, QObject* parent)
    : QObject(parent),
      m_hooks(std::move(hooks)),
      m_options(std::move(options)),
      m_refresher([this](TokenRefresher::Outcome outcome) { refreshEnded(outcome); },
                  m_options.apiTimeouts, this) {
    // These three hooks are called later without a test, so an empty one must stop construction
    // here. The others are optional and tested where they are called.
    required(m_hooks.fetchLocalSchedule, "fetchLocalSchedule");
    required(m_hooks.goToSplash, "goToSplash");
    required(m_hooks.finishSchedule, "finishSchedule");
}

BackendConnection::~BackendConnection() {
    // The manager is a child object, which the QObject base would delete only after the members
    // used by its callbacks are gone. Stopping it first rules out a late call.
    endFetchManager();
}

QString BackendConnection::imageFolder() const {
    // A folder from the options is used as given; only the default gets its "/" here.
    return m_options.imageFolder.isEmpty() ? Paths::backImageDir() + QStringLiteral("/")
                                           : m_options.imageFolder;
}

// Stops the manager at once but deletes it later, because this can run inside one of its own
// callbacks, which still has to return through it. The pointer is cleared, so a second call does
// nothing.
void BackendConnection::endFetchManager() {
    if (m_apiIsolateManager) {
        ApiScheduleIsolatesManager* earlier = m_apiIsolateManager.data();
        earlier->stop();  // its pause timer, its worker and any reply on its way end here
        earlier->deleteLater();
    }
    m_apiIsolateManager.clear();
}

void BackendConnection::fetchScheduleIsolate() {
    if (m_wiped) {
        qCInfo(lcBackend) << "schedule fetch skipped: the device has been wiped";
        return;
    }
    // Read afresh on each call, since a manager keeps the token it was made with; a renewed token
    // takes effect only through a new manager.
    const QString token = stored(prefs::kBearerToken);
    const QString baseUrl = AppConfig::shared().baseUrl;
    endFetchManager();
    ApiScheduleIsolatesManager::Options options;
    options.timers = m_options.timers;
    options.timeouts = m_options.apiTimeouts;
    options.pause = m_options.fetchPause;
    options.jitter = m_options.jitter;
    auto* manager = new ApiScheduleIsolatesManager(
        baseUrl, token, [this] { onCycleDone(); },
        [this](const QString& reply, const QString& page) { onPageReply(reply, page); }, options,
        this);
    m_apiIsolateManager = manager;
    manager->start();
    manager->sendInitialPage();
}

void BackendConnection::onPageReply(const QString& reply, const QString& page) {
    std::optional<ScheduleResponse> read = readPage(reply);
    // A readable page "1" marks a new cycle, so schedules left from the previous one go. With 10
    // schedules on page "1" and 4 on page "2", the list ends at 14.
    if (read && page == QLatin1String("1")) {
        isCollectingSchedules = true;
        collectedSchedules.clear();
    }
    // Must come before the general failure branch: "401" does not read as a page either and would
    // otherwise lead to local playback without a token refresh.
    if (reply == QLatin1String("401")) {
        dropCycle();
        refreshIsolateFunction();
        return;
    }
    if (!read) {
        // A cycle counts only as a whole: if page "3" fails, the schedules of pages "1" and "2"
        // are dropped too. The manager itself pauses and begins again at page "1".
        dropCycle();
        m_hooks.fetchLocalSchedule();
        return;
    }
    isCollectingSchedules = true;
    if (read->results()) {
        collectedSchedules.append(*read->results());
    }
    // Unlike the schedules, these ids outlive a dropped or finished cycle; they go when a sync is
    // answered.
    collectedNonSyncIds.append(read->nonSyncScheduleIds());
    // Comes last because the move empties the page that the lines above read from. After a cycle
    // this holds its last page, where onCycleDone looks for the update offer.
    scheduleResp = std::move(read);
}

void BackendConnection::dropCycle() {
    collectedSchedules.clear();
    isCollectingSchedules = false;
}

void BackendConnection::onCycleDone() {
    // The update check decides and downloads on its own; the fetched schedules are ingested at
    // once, whatever it does.
    const std::optional<SoftwareUpdate> offered =
        scheduleResp ? scheduleResp->softwareUpdate() : std::nullopt;
    if (offered && m_hooks.checkForUpdate) {
        try {
            m_hooks.checkForUpdate(*offered);
        } catch (...) {
            // A throwing update check is reported and goes no further, so ingestion still follows.
            ErrorGuard::report(std::current_exception(), "update check");
        }
    } else if (offered) {
        qCWarning(lcBackend).noquote() << "update" << offered->version().value_or(QString())
                                       << "offered, but no update check is set up";
    }
    ingest();
}

void BackendConnection::ingest() {
    // The queue is cleared before ingestion, so downloads queued by the new schedules are not
    // lost.
    if (m_hooks.clearDownloadQueue) {
        m_hooks.clearDownloadQueue();
    }
    if (!m_hooks.scheduleCollectionFunction) {
        qCWarning(lcBackend) << "a schedule fetch cycle ended with" << collectedSchedules.size()
                             << "schedule(s), but no ingestion is set up";
        return;
    }
    m_hooks.scheduleCollectionFunction();
}

void BackendConnection::refreshIsolateFunction() {
    if (m_wiped) {
        return;
    }
    m_refresher.refreshIsolateFunction();
}

void BackendConnection::refreshEnded(TokenRefresher::Outcome outcome) {
    if (m_wiped) {
        return;
    }
    switch (outcome) {
        case TokenRefresher::Outcome::Renewed:
            // Both calls read the stored token again, so they have to wait for this outcome.
            preferencesIsolateImage();
            fetchScheduleIsolate();
            break;
        case TokenRefresher::Outcome::Refused:
            onErrorTokenRefresh();
            break;
        case TokenRefresher::Outcome::Failed:
            // Nothing is started here. The "401" did not stop the fetch manager, so its next cycle
            // asks again and can trigger another refresh.
            break;
    }
}

void BackendConnection::onErrorTokenRefresh() {
    qCWarning(lcBackend) << "device registration lost: wiping the device";
    // Set before the hooks run, so a fetch or refresh they ask for is turned away.
    m_wiped = true;
    endFetchManager();
    for (const char* key : kWipedKeys) {
        CacheHelper::clearPrefs(QString::fromLatin1(key));
    }
    ErrorGuard::run("wipe: content files", [&] {
        if (m_hooks.clearLocalStorage) {
            m_hooks.clearLocalStorage();
        } else {
            qCWarning(lcBackend) << "no content clearing is set up; content files stay";
        }
    });
    ErrorGuard::run("wipe: schedules", [&] {
        if (m_hooks.deleteAllTasks) {
            m_hooks.deleteAllTasks();
        } else {
            // Without a hook, the schedules are deleted straight from the local database.
            LocalDataBase localDb;
            localDb.initializeDatabase();
            localDb.deleteAllTasks();
        }
    });
    m_hooks.goToSplash();
}

void BackendConnection::preferencesIsolateImage() {
    const QString token = stored(prefs::kBearerToken);
    PreferencesImageManager::Callbacks callbacks;
    callbacks.onMessage = [this](const QString& path) {
        CacheHelper::clearPrefs(QString::fromLatin1(prefs::kImageBackGround));
        CacheHelper::clearPrefs(QString::fromLatin1(prefs::kImageBackGroundType));
        CacheHelper::setBool(QString::fromLatin1(prefs::kImageBackGroundType), true);
        CacheHelper::setString(QString::fromLatin1(prefs::kImageBackGround), path);
        refreshIdleView();
    };
    callbacks.onExist = [this](const QString& path) {
        CacheHelper::setBool(QString::fromLatin1(prefs::kImageBackGroundType), true);
        CacheHelper::setString(QString::fromLatin1(prefs::kImageBackGround), path);
        refreshIdleView();
    };
    callbacks.onError = [this](const QString&) { refreshIdleView(); };
    PreferencesImageManager::Options options;
    options.timeouts = m_options.apiTimeouts;
    options.downloadTimeouts = m_options.downloadTimeouts;
    auto* manager = new PreferencesImageManager(token, AppConfig::shared().baseUrl, imageFolder(),
                                                std::move(callbacks), options, this);
    // Connected before start(), so an early end is not missed. The manager emits this signal
    // itself, hence the deferred deletion.
    connect(manager, &PreferencesImageManager::ended, manager, &QObject::deleteLater);
    manager->start();
}

void BackendConnection::refreshIdleView() {
    // A schedule on screen keeps playing; the new background shows when the screen is idle next.
    if (m_hooks.isScheduleOnScreen && m_hooks.isScheduleOnScreen()) {
        return;
    }
    m_hooks.finishSchedule();
}

void BackendConnection::scheduleIsolateSyncFunction(const QString& body) {
    http::Request request;
    request.method = http::Method::Patch;
    request.baseUrl = AppConfig::shared().baseUrl;
    request.path = QStringLiteral("schedules/schedule-sync");
    request.accessToken = stored(prefs::kBearerToken);
    request.jsonBody = body.toUtf8();
    request.timeouts = m_options.apiTimeouts;
    OneShotCall::send(QStringLiteral("schedule sync"), this, std::move(request),
                      OneShotCall::ReplyStyle::BodyOrError, [this](const QString& reply) {
                          // On the error text the ids are kept, so a later sync can still report
                          // them.
                          if (reply != QLatin1String(http::kError)) {
                              collectedNonSyncIds.clear();
                          }
                      });
}

}  // namespace talvo
