#pragma once

#include <QString>
#include <chrono>

#include "core/runtime/timer_factory.h"

namespace talvo {

class ServiceNotifier;

// What the service manager hears from the player: "READY=1" once its screens show, a "STATUS="
// line whenever the route, the schedule on screen or the connection changes, and "WATCHDOG=1" at
// half the manager's watchdog time-out. The pings come from a timer of the thread that calls
// startWatchdog() (the user-interface thread): when its event loop stops turning, they stop, and
// the manager restarts the player. Lives on that thread.
class ServiceStatus {
  public:
    ServiceStatus(ServiceNotifier& notifier, TimerFactory& timers);
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    // Starts the pings when the manager watches the player; gives the interval (zero: none).
    std::chrono::milliseconds startWatchdog();
    // Tells the manager once that start-up is over, with the status line.
    void ready();
    bool isReady() const { return m_ready; }

    void setRoute(const QString& route);
    // The name of the schedule on screen; "" when none is.
    void setSchedule(const QString& name);
    void setOnline(bool online);
    // How the videos on screen are decoded ("software", "VA-API"); "" when none shows.
    void setVideoDecoding(const QString& decoding);

    // "SPLASH: no schedule, online", "VIDEO_PLAYER: \"Lobby\" on screen, offline",
    // "VIDEO_PLAYER: \"Lobby\" on screen, online, video: VA-API".
    QString statusLine() const;

    // A text from outside (a schedule name) made safe for one assignment of the notification
    // protocol: no line breaks or other control characters (each would start an assignment of
    // its own, "READY=1" say), and at most kMaxNameLength characters.
    static QString oneLine(const QString& text);
    static constexpr int kMaxNameLength = 120;

  private:
    void sendStatus();

    ServiceNotifier& m_notifier;
    TimerFactory& m_timers;
    TimerPtr m_watchdog;
    QString m_route = QStringLiteral("starting");
    QString m_schedule;
    QString m_videoDecoding;
    bool m_online = true;
    bool m_ready = false;
    QString m_lastSent;
};

}  // namespace talvo
