/*
 * Takes an unactivated device to the player by polling the backend with its UUID. A successful
 * answer is written to the settings and starts a short wait, after which the background image is
 * settled, the activation logged and the route changed. The settings carry data between these
 * steps: the image request and the log entry read back what the answer stored. Answers arrive
 * asynchronously and may come after the flow is gone, so callbacks check a weak pointer or are
 * tied to this object.
 */
#include "core/activation/uuid_validation_flow.h"

#include <QNetworkAccessManager>
#include <stdexcept>

#include "core/activation/app_routes.h"
#include "core/activation/device_identity.h"
#include "core/activation/uuid_view_model.h"
#include "core/backend/one_shot_call.h"
#include "core/backend/preferences_image_manager.h"
#include "core/runtime/clock.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/schedule/time_rules.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/telemetry/activity_logger.h"
#include "core/telemetry/connectivity_service.h"

namespace talvo {

namespace {
constexpr std::chrono::seconds kProbeTimeout{10};

QString key(const char* name) {
    return QString::fromLatin1(name);
}
}  // namespace

UuidValidationFlow::UuidValidationFlow(Services services,
                                       std::function<void(const QString& route)> navigate,
                                       QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_navigate(std::move(navigate)) {
    // These three are used later without a test. The activity logger, image folder and
    // connectivity check may be left unset, as the code that uses them has a fallback.
    if (m_services.clock == nullptr || m_services.timers == nullptr || !m_navigate) {
        throw std::invalid_argument("UuidValidationFlow needs a clock, timers and navigation");
    }
    m_viewModel = std::make_unique<UuidViewModel>(m_services.apiTimeouts);
}

UuidValidationFlow::~UuidValidationFlow() {
    *m_alive = false;
}

void UuidValidationFlow::initFunction() {
    if (m_started) {
        return;
    }
    m_started = true;
    m_deviceUuid = DeviceIdentity::stored();
    emit changed();
    if (m_deviceUuid.isEmpty()) {
        // Listeners were just told of the empty UUID, so they are told again once there is one.
        // The poll timer is armed after this, so polls carry the final value.
        m_deviceUuid = DeviceIdentity::generateUuId();
        emit changed();
    }
    m_pollTimer = jitteredPeriodic(*m_services.timers, jitterOr(m_services.jitter), kPollInterval,
                                   [this] { poll(); });
}

void UuidValidationFlow::poll() {
    // Polls may overlap when the backend is slow; each answer is handled on its own.
    m_viewModel->putMacAddressResponse(m_deviceUuid, [this, alive = std::weak_ptr<bool>(m_alive)](
                                                         std::optional<MacAddressModel> reply) {
        // The weak pointer expires with the flow, so a late answer returns here before it touches
        // a member.
        if (alive.expired()) {
            return;
        }
        ErrorGuard::run("activation poll", [&] { onPollAnswer(reply); });
    });
}

void UuidValidationFlow::onPollAnswer(const std::optional<MacAddressModel>& reply) {
    // No reply leaves the activation state and any pending wait as they were; the next poll simply
    // tries again.
    if (!reply) {
        emit changed();
        return;
    }
    m_isActivated = true;
    emit changed();
    // Stored before the wait is armed, because moving on reads the bearer token, device id and
    // company back from the settings.
    storeActivation(*reply);
    // One move-on at a time: a later success restarts the wait instead of adding a second one,
    // so the device is logged as activated and navigates once.
    if (!m_movingOn) {
        m_moveOnTimer = m_services.timers->singleShot(kMoveOnDelay, [this] { moveOn(); });
    }
}

// The reply must hold both a device and tokens, as both are dereferenced here without a test. The
// access and refresh parts inside the tokens may be missing.
void UuidValidationFlow::storeActivation(const MacAddressModel& reply) {
    const DeviceInfo& device = *reply.device();
    const Tokens& tokens = *reply.tokens();
    CacheHelper::setString(key(prefs::kCompany), device.company());
    CacheHelper::setString(key(prefs::kPlayerAppVersion), device.playerAppVersion());
    // SplashDecision reads this flag at the next start to choose between the player and
    // activation.
    CacheHelper::setBool(key(prefs::kIsActivate), device.isActivate());
    CacheHelper::setString(key(prefs::kId), device.deviceId());
    CacheHelper::setString(key(prefs::kName), device.name());
    QString bearer;
    QString expires;
    if (tokens.access()) {
        bearer = tokens.access()->accessToken().value_or(QString());
        expires = tokens.access()->expires().value_or(QString());
    }
    QString refresh;
    if (tokens.refresh()) {
        refresh = tokens.refresh()->token().value_or(QString());
    }
    // Missing parts are written as "" instead of being skipped, so nothing from an earlier reply
    // survives. A reply with an access token but no refresh token, for example, stores the new
    // bearer and an empty refresh token.
    CacheHelper::setString(key(prefs::kBearerToken), bearer);
    CacheHelper::setString(key(prefs::kExpireDate), expires);
    CacheHelper::setString(key(prefs::kRefreshToken), refresh);
}

void UuidValidationFlow::moveOn() {
    // Stays true until afterImage runs. Successful polls in the meantime still refresh the
    // settings but do not arm another wait.
    m_movingOn = true;
    auto afterImage = [this, alive = std::weak_ptr<bool>(m_alive)](bool ok) {
        if (alive.expired()) {
            return;
        }
        m_movingOn = false;
        if (!ok) {
            // Stays on the success state; the next successful poll tries again.
            return;
        }
        logActivation();
        // Polling stops only at this point, so an attempt that failed above still has the timer to
        // bring the next try.
        m_pollTimer.reset();
        m_moveOnTimer.reset();
        m_navigate(QLatin1String(AppRoutes::kVideoPlayer));
    };
    // An exception while the fetch is being set up must still reach afterImage, or m_movingOn
    // would stay true and no later success could arm the wait. afterImage is passed as a copy, so
    // it is still usable in the handler.
    try {
        fetchBackGroundImage(afterImage);
    } catch (const std::exception& error) {
        qCWarning(lcBackend) << "background image on activation failed:" << error.what();
        afterImage(false);
    }
}

// Reports true through `done` on each of its paths, even when no image arrives, so a missing
// picture does not keep an activated device from the player. Only an exception leads the caller to
// treat the attempt as failed.
void UuidValidationFlow::fetchBackGroundImage(std::function<void(bool ok)> done) {
    QString folder = m_services.imageFolder;
    if (folder.isEmpty()) {
        folder = Paths::backImageDir() + QLatin1Char('/');
    }
    // Shared by the callbacks: whether the manager reported anything before it ended.
    auto answered = std::make_shared<bool>(false);
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));

    PreferencesImageManager::Callbacks callbacks;
    callbacks.onMessage = [answered, finish](const QString& path) {
        *answered = true;
        CacheHelper::clearPrefs(key(prefs::kImageBackGround));
        CacheHelper::clearPrefs(key(prefs::kImageBackGroundType));
        // True marks the stored background as an image path from the manager; false marks the
        // built-in picture.
        CacheHelper::setBool(key(prefs::kImageBackGroundType), true);
        CacheHelper::setString(key(prefs::kImageBackGround), path);
        (*finish)(true);
    };
    callbacks.onExist = [answered, finish](const QString& path) {
        *answered = true;
        CacheHelper::setBool(key(prefs::kImageBackGroundType), true);
        CacheHelper::setString(key(prefs::kImageBackGround), path);
        (*finish)(true);
    };
    callbacks.onError = [this, answered, finish](const QString& reply) {
        *answered = true;
        if (reply == QLatin1String(PreferencesImageManager::kErrorDownloading)) {
            // The image did not arrive: the idle view keeps the background it had rather than
            // a path to a file that is not there.
            qCWarning(lcBackend) << "background image download failed; keeping the previous one";
            (*finish)(true);
            return;
        }
        // Other errors fall back to the built-in picture, and `done` waits for the connectivity
        // answer.
        useBuiltInBackgroundIfOnline([finish] { (*finish)(true); });
    };

    // The flow is the parent, so a manager that has not ended is destroyed along with it.
    auto* manager = new PreferencesImageManager(
        CacheHelper::getString(key(prefs::kBearerToken)), AppConfig::shared().baseUrl, folder,
        std::move(callbacks),
        PreferencesImageManager::Options{m_services.apiTimeouts, m_services.downloadTimeouts},
        this);
    // Connected before start(), so an end signalled during that call is not missed. The manager is
    // still emitting here, hence deleteLater() rather than delete.
    connect(manager, &PreferencesImageManager::ended, this, [this, manager, answered, finish] {
        manager->deleteLater();
        // The callbacks set this flag before they finish, so a run that already reported a result
        // is not finished a second time, even while its connectivity check is pending.
        if (!*answered) {
            // No image configured (or no usable address in the reply).
            useBuiltInBackgroundIfOnline([finish] { (*finish)(true); });
        }
    });
    manager->start();
}

// Calls `done` whether online or offline; the answer only decides if the stored background is
// replaced. An injected check comes first, then a missing or invalid probe address counts as
// online, and otherwise the address is really probed.
void UuidValidationFlow::useBuiltInBackgroundIfOnline(std::function<void()> done) {
    auto apply = [done = std::move(done)](bool online) {
        if (online) {
            if (CacheHelper::getBool(key(prefs::kImageBackGroundType))) {
                CacheHelper::clearPrefs(key(prefs::kImageBackGroundType));
                CacheHelper::clearPrefs(key(prefs::kImageBackGround));
            }
            CacheHelper::setBool(key(prefs::kImageBackGroundType), false);
            CacheHelper::setString(key(prefs::kImageBackGround), QLatin1String(kBuiltInBackground));
        }
        // Offline: the stored background stays.
        done();
    };
    if (m_services.checkConnectivity) {
        m_services.checkConnectivity(
            [apply = std::move(apply), alive = std::weak_ptr<bool>(m_alive)](bool online) {
                // Without this test, an answer arriving after the flow is gone would still rewrite
                // the stored background.
                if (!alive.expired()) {
                    apply(online);
                }
            });
        return;
    }
    if (!m_services.probeUrl.isValid() || m_services.probeUrl.isEmpty()) {
        apply(true);
        return;
    }
    const QUrl url = m_services.probeUrl;
    OneShotCall::start<bool>(
        QStringLiteral("connectivity check"), this,
        [url](QNetworkAccessManager& manager, std::function<void(bool)> answer) {
            ConnectivityService::checkInternetConnectivity(manager, url, kProbeTimeout, answer);
        },
        std::function<void(bool)>(std::move(apply)));
}

void UuidValidationFlow::logActivation() {
    if (m_services.activityLogger == nullptr) {
        return;
    }
    nlohmann::ordered_json document;
    document["logType"] = "Device Screen";
    document["activityType"] = "Device Activated";
    document["logStatus"] = "INFO";
    // Id and company come from the settings, where storeActivation() put them before the wait
    // began.
    document["deviceId"] = CacheHelper::getString(key(prefs::kId)).toStdString();
    document["company"] = CacheHelper::getString(key(prefs::kCompany)).toStdString();
    document["logIndex"] = AppConfig::shared().logIndex.toStdString();
    document["currentTime"] = currentDateTimeDDMMMYYY(*m_services.clock).toStdString();
    m_services.activityLogger->elasticLogFunction(document);
}

}  // namespace talvo
