/*
 * Moves between the start-up screens: goTo closes the object of the current route, records the new
 * route and creates the object that decides what follows. Both kinds of object receive the same
 * navigate callback, which queues the next goTo on the event loop. The getters for QML read the
 * activation flow and give an empty or false value while none is open.
 */
#include "ui/app_frame.h"

#include <stdexcept>

#include "core/activation/activation_layout.h"
#include "core/activation/app_routes.h"
#include "core/activation/app_start_log.h"
#include "core/activation/splash_decision.h"
#include "core/activation/uuid_validation_flow.h"
#include "core/runtime/logging.h"

namespace talvo {

AppFrame::AppFrame(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    // Checked once here, because start and goTo dereference these pointers without another test.
    if (m_services.clock == nullptr || m_services.timers == nullptr) {
        throw std::invalid_argument("AppFrame needs a clock and timers");
    }
}

// The flow is also a child of this object, so it is deleted with it even if no event loop is left
// to carry out deleteLater.
AppFrame::~AppFrame() {
    leaveRoute();
}

void AppFrame::start() {
    if (m_services.activityLogger != nullptr) {
        AppStartLog::sendOnce(*m_services.activityLogger, *m_services.clock);
    }
    goTo(QLatin1String(AppRoutes::kInitialRoute));
}

QString AppFrame::identityLine() const {
    return SplashDecision::identityLine();
}

QString AppFrame::deviceUuid() const {
    return m_activation != nullptr ? m_activation->deviceUuid() : QString();
}

bool AppFrame::isActivated() const {
    return m_activation != nullptr && m_activation->isActivated();
}

QString AppFrame::layoutMode(double width, double height, double devicePixelRatio) const {
    return ActivationLayout::layoutMode(width, height, devicePixelRatio);
}

void AppFrame::leaveRoute() {
    m_splash.reset();
    if (m_activation != nullptr) {
        // The flow may be the caller (its move-on navigates): delete it once the call returns.
        m_activation->disconnect(this);
        m_activation->deleteLater();
        m_activation = nullptr;
    }
}

void AppFrame::goTo(const QString& route) {
    // Tested before leaveRoute, so an unknown name leaves the current screen as it was.
    if (!AppRoutes::appRoutes().contains(route)) {
        qCWarning(lcStartup) << "unknown route" << route;
        return;
    }
    leaveRoute();
    m_route = route;
    qCInfo(lcStartup).noquote() << "route:" << route;

    // The queued call has this frame as its context, so Qt drops it if the frame is destroyed
    // first.
    const auto navigate = [this](const QString& next) {
        // Leave the current call stack first: the caller belongs to the screen being closed.
        QMetaObject::invokeMethod(
            this, [this, next] { goTo(next); }, Qt::QueuedConnection);
    };
    if (route == QLatin1String(AppRoutes::kSplash)) {
        m_splash = std::make_unique<SplashDecision>(*m_services.timers, navigate);
        m_splash->start();
    } else if (route == QLatin1String(AppRoutes::kUuidValidation)) {
        UuidValidationFlow::Services services;
        services.clock = m_services.clock;
        services.timers = m_services.timers;
        services.activityLogger = m_services.activityLogger;
        services.probeUrl = m_services.connectivityProbeUrl;
        m_activation = new UuidValidationFlow(services, navigate, this);
        connect(m_activation, &UuidValidationFlow::changed, this, &AppFrame::stateChanged);
    }
    emit routeChanged();
    emit stateChanged();
    // Runs last, when the changed signal is connected and QML has been told of the new route; the
    // pointer is null on routes without the flow.
    if (m_activation != nullptr) {
        m_activation->initFunction();
    }
}

}  // namespace talvo
