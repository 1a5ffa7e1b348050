#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "core/startup/player_config.h"
#include "fleet_counters.h"

namespace talvo {
class ConnectivityNotifier;
class ContentDisplayViewModel;
class FetchLocalScheduleIsolateManager;
class QtTimerFactory;
class UuidValidationFlow;
}  // namespace talvo

namespace talvo::fleet {

// One simulated player: the player's core with its own identity, data folder, settings store,
// activation, schedule fetch, downloads, broker session, commands, activity log, reports and token
// refresh, without a screen. It lives on a thread of its own (the data folder and the settings
// store are the thread's); start() and stop() run there.
class SimulatedPlayer : public QObject {
    Q_OBJECT

  public:
    struct Settings {
        QString dataDir;
        const PlayerConfig* config = nullptr;
        ConnectivityNotifier* notifier = nullptr;
        bool downloads = false;  // false: fetched files are emptied once whole
    };

    SimulatedPlayer(Settings settings, FleetCounters& counters);
    ~SimulatedPlayer() override;

    // Opens the player's folder and store, then activation, or the player when already activated.
    Q_INVOKABLE void start();
    // Ends everything and writes the settings out.
    Q_INVOKABLE void stop();

  private:
    void startPlayer();
    void watchController();

    Settings m_settings;
    FleetCounters& m_counters;
    std::unique_ptr<QtTimerFactory> m_timers;
    std::unique_ptr<UuidValidationFlow> m_activation;
    std::unique_ptr<FetchLocalScheduleIsolateManager> m_runner;
    std::unique_ptr<ContentDisplayViewModel> m_controller;
    bool m_connected = false;
};

}  // namespace talvo::fleet
