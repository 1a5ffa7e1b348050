/*
 * Chooses the first route after the splash wait by chaining two single-shot timers, both held as
 * members, and passing the route to the callback.
 */
#include "core/activation/splash_decision.h"

#include "core/activation/app_routes.h"
#include "core/settings/cache_helper.h"

namespace talvo {

SplashDecision::SplashDecision(TimerFactory& timers,
                               std::function<void(const QString& route)> navigate)
    : m_timers(timers), m_navigate(std::move(navigate)) {}

SplashDecision::~SplashDecision() = default;

void SplashDecision::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    // Read now rather than when the timer fires, so a change to the setting during the wait does
    // not alter the route.
    m_activated = CacheHelper::getBool(QString::fromLatin1(prefs::kIsActivate));
    m_timer = m_timers.singleShot(kWait, [this] {
        // The move waits for the next turn of the event loop, after whatever fired with it.
        m_moveTimer = m_timers.singleShot(std::chrono::milliseconds(0), [this] {
            const QString route =
                QLatin1String(m_activated ? AppRoutes::kVideoPlayer : AppRoutes::kUuidValidation);
            // Must stay the last statement: the callback may destroy this object, after which no
            // member may be touched.
            m_navigate(route);
        });
    });
}

QString SplashDecision::identityLine() {
    return CacheHelper::getString(QString::fromLatin1(prefs::kUuIdRandomGenerate));
}

}  // namespace talvo
