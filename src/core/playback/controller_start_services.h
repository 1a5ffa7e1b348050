#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "core/remote/mqtt_service.h"
#include "core/telemetry/connectivity_service.h"
#include "core/telemetry/device_values.h"

namespace talvo {

class ConnectivityNotifier;
class Jitter;
class SystemInfo;
class TimerFactory;
struct PlayerConfig;

// What the controller's start sequence and the parts it starts (connectivity monitor, reports,
// activity log, broker session) reach. Every absent entry takes the process's own, so the screen
// passes only what belongs to it (the display) and tests pass fakes.
struct ControllerStartServices {
    // Broker, probe and certificate settings. Absent: the defaults with the shared AppConfig.
    const PlayerConfig* config = nullptr;
    // Timers of the monitor, the broker session and the command handler. Absent: Qt timers.
    TimerFactory* timers = nullptr;
    // The one-shot connectivity check; `done(true)` when online. Absent: an HTTPS GET of the
    // configured probe address with `probeTimeout`.
    std::function<void(std::function<void(bool)> done)> checkInternetConnectivity;
    std::chrono::milliseconds probeTimeout{std::chrono::seconds(15)};
    // The connectivity notifier. Absent: the platform's, one for the whole process.
    ConnectivityNotifier* notifier = nullptr;
    // The monitor's name lookup. Absent: the system resolver.
    ConnectivityService::Lookup lookup;
    std::chrono::milliseconds offlineRecheck{std::chrono::seconds(30)};
    // Spreads the retries and periods of the monitor, the broker session and the activity log,
    // and the pause before the first fetch. Absent: the process's own.
    Jitter* jitter = nullptr;
    // The machine's figures. Absent: the platform's.
    const SystemInfo* systemInfo = nullptr;
    // The screen's size for the device report. Absent: the device report is not sent.
    std::function<DisplayMetrics()> displayMetrics;
    // The broker session's settings. Absent: from the configuration (host, port, device id as
    // client id, user name, password, extra roots).
    std::optional<MqttService::Settings> mqtt;

    // Replacements of whole steps of the start sequence (tests of its order). Each absent one
    // runs the real step. The connectivity check reports its end through `done`; the sequence
    // waits for it.
    struct Steps {
        std::function<void()> openDatabase;
        std::function<void(std::function<void(bool online)> done)> checkInternet;
        std::function<void()> startConnectivityListener;
        std::function<void()> sendDeviceReport;
        std::function<void()> startStorageReport;
        std::function<void()> startScheduleFetch;
        std::function<void()> startMqtt;
    } steps;
};

}  // namespace talvo
