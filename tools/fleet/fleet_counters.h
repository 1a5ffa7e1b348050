#pragma once

#include <QMap>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace talvo::fleet {

// What the simulated players report, read by the fleet's summary. Every counter only grows,
// except `connected`; the summary takes differences between seconds. Safe from any thread.
struct FleetCounters {
    std::atomic<int> started{0};
    std::atomic<int> activated{0};            // players past activation (their controller started)
    std::atomic<int> connected{0};            // broker sessions connected now
    std::atomic<int64_t> connectAttempts{0};  // ended attempts, connected or not
    std::atomic<int64_t> brokerFailures{0};
    std::atomic<int64_t> brokerLosses{0};
    std::atomic<int64_t> fetchCycles{0};  // schedule fetch cycles that reached their last page
    std::atomic<int64_t> commandsHandled{0};
    std::atomic<int64_t> documentsSent{0};
    std::atomic<int64_t> documentsFailed{0};
    std::atomic<int64_t> wipes{0};

    // The monotonic instant (ms) the last command was sent to the fleet, and how long each player
    // took to handle it.
    std::atomic<int64_t> commandSentAtMs{-1};
    struct Latency {
        int64_t sentAtMs;  // which command
        int64_t ms;
    };
    void addLatency(int64_t sentAtMs, int64_t ms) {
        std::lock_guard lock(mutex);
        latencies.push_back({sentAtMs, ms});
    }
    std::vector<Latency> takeLatencies() {
        std::lock_guard lock(mutex);
        return std::exchange(latencies, {});
    }
    // Errors by kind (a broker's refusal, ...), counted.
    void addError(const QString& kind) {
        std::lock_guard lock(mutex);
        ++errors[kind];
    }
    QMap<QString, int64_t> errorsByKind() {
        std::lock_guard lock(mutex);
        return errors;
    }

  private:
    std::mutex mutex;
    std::vector<Latency> latencies;
    QMap<QString, int64_t> errors;
};

}  // namespace talvo::fleet
