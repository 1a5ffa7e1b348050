#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "core/startup/player_config.h"
#include "fleet_counters.h"

namespace talvo {
class ConnectivityNotifier;
}

namespace talvo::fleet {

class SimulatedPlayer;

// A fault the fleet's servers meet while it runs.
struct Fault {
    enum class Kind { BrokerRestart, BackendUnavailable };
    Kind kind = Kind::BrokerRestart;
    int atSecond = 0;
    int forSeconds = 5;  // the broker's time down, or the backend's time answering 503
};

struct FleetOptions {
    PlayerConfig config;
    QString root;  // the players' data folders: <root>/player-<n>
    int players = 10;
    double rampPerSecond = 10;  // players started each second
    int seconds = 60;           // 0: until interrupted
    int measureFrom = 0;        // the report's requests a player and hour count from this second
    bool downloads = false;
    double commandsPerSecond = 0;  // screenshot commands to every activated player
    QString adminOrigin;           // the development backend's origin, for commands and faults
    QStringList brokerCommand;     // the broker the fleet runs (and restarts); empty: none
    std::vector<Fault> faults;
    bool quiet = false;  // no line a second, only the report
};

// Runs the players, one thread each, prints a summary line each second and a report at the end.
class Fleet : public QObject {
    Q_OBJECT

  public:
    explicit Fleet(FleetOptions options);
    ~Fleet() override;

    // Starts the broker (when the fleet runs it), then the ramp; `finished(exitCode)` at the end.
    void start();

  signals:
    void finished(int exitCode);

  private:
    struct Second {
        int64_t attempts = 0;
        int64_t cycles = 0;
        int64_t commands = 0;
        int64_t documents = 0;
    };

    void tick();
    void startPlayers(int count);
    void sendCommand();
    void applyFault(const Fault& fault);
    void startBroker();
    void admin(const QString& path);
    void finish();
    QString report();

    FleetOptions m_options;
    FleetCounters m_counters;
    std::unique_ptr<ConnectivityNotifier> m_notifier;
    QNetworkAccessManager m_network;
    std::unique_ptr<QProcess> m_broker;
    struct Player {
        std::unique_ptr<QThread> thread;
        SimulatedPlayer* player = nullptr;  // lives on `thread`
    };
    std::vector<Player> m_players;
    QTimer m_ticker;
    int m_second = 0;
    double m_rampDebt = 0;
    double m_commandDebt = 0;
    int64_t m_commandsSent = 0;
    Second m_last;
    int64_t m_peakAttempts = 0;
    int m_peakAttemptsSecond = -1;
    // After a broker restart: the second it came back and the second every player was back.
    std::optional<int> m_brokerBackAt;
    std::optional<int> m_allBackAt;
    std::vector<int64_t> m_latencies;
    // Each command sent: the second it went, how many players handled it and the slowest. A
    // player's handling counts for the command sent last before it, which is exact while commands
    // do not overlap (each handled everywhere before the next is sent).
    struct Round {
        int sentAt = 0;
        int64_t sentAtMs = 0;
        int handled = 0;
        int64_t slowestMs = 0;
        int connected = 0;  // players connected when it was sent
    };
    std::vector<Round> m_rounds;
    int64_t m_latencyOver2s = 0;
    double m_cpuSecondsAtStart = 0;
    double m_peakRssMb = 0;
    int m_exitCode = 0;
};

}  // namespace talvo::fleet
