#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

#include "core/runtime/timer_factory.h"

namespace talvo {

class ActivityLogger;
class Clock;
class SplashDecision;
class UuidValidationFlow;

// The app frame's adapter: the current route and what the start screen and the activation page
// show. The decisions are made by SplashDecision and UuidValidationFlow; this object only starts
// them when their route opens, ends them when it closes, and exposes their state to QML.
//
// Each move replaces the current screen (nothing stays below it). The frame sends the
// "Application On" log once per process when it starts. It does not react to the window being
// minimised or hidden: timers, requests and playback go on.
class AppFrame : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString route READ route NOTIFY routeChanged)
    Q_PROPERTY(QString identityLine READ identityLine NOTIFY stateChanged)
    Q_PROPERTY(QString deviceUuid READ deviceUuid NOTIFY stateChanged)
    Q_PROPERTY(bool isActivated READ isActivated NOTIFY stateChanged)

  public:
    struct Services {
        const Clock* clock = nullptr;              // required
        TimerFactory* timers = nullptr;            // required
        ActivityLogger* activityLogger = nullptr;  // absent: no activity logs
        QUrl connectivityProbeUrl;                 // the one-shot check on activation
    };

    // Throws std::invalid_argument when a required service is missing.
    explicit AppFrame(Services services, QObject* parent = nullptr);
    ~AppFrame() override;

    // Sends the start-up log and opens the initial route ("SPLASH").
    void start();

    QString route() const { return m_route; }
    QString identityLine() const;
    QString deviceUuid() const;
    bool isActivated() const;

    // Goes to a route of the table, replacing the current screen. Unknown names are refused with
    // a warning.
    Q_INVOKABLE void goTo(const QString& route);
    // "flat" or "normal" for a screen of the given logical size and pixel ratio.
    Q_INVOKABLE QString layoutMode(double width, double height, double devicePixelRatio) const;

  signals:
    void routeChanged();
    void stateChanged();

  private:
    void leaveRoute();

    Services m_services;
    QString m_route;
    std::unique_ptr<SplashDecision> m_splash;
    UuidValidationFlow* m_activation = nullptr;  // child; deleted later when its route closes
};

}  // namespace talvo
