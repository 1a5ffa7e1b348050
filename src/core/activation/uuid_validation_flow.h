#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "core/backend/http_call.h"
#include "core/model/mac_address_model.h"
#include "core/runtime/jitter.h"
#include "core/runtime/timer_factory.h"

namespace talvo {

class ActivityLogger;
class Clock;
class UuidViewModel;

// What the activation page decides: the identity it shows, the poll every 10 seconds (on average:
// each interval is spread by the jitter, so screens switched on together do not poll in step), the
// success state, the settings written from the reply, and, 5 seconds after a success, the
// background image, the "Device Activated" log and the move to the player.
//
// The page has two states, waiting and activated; the poll goes on in both until the flow is
// destroyed, which cancels every timer and drops every answer still on its way.
class UuidValidationFlow : public QObject {
    Q_OBJECT

  public:
    static constexpr std::chrono::seconds kPollInterval{10};
    static constexpr std::chrono::seconds kMoveOnDelay{5};
    static constexpr char kBuiltInBackground[] = "assets/default/default_image_cms.png";

    // One-shot connectivity check; `done(online)` must run once.
    using ConnectivityCheck = std::function<void(std::function<void(bool online)> done)>;

    struct Services {
        const Clock* clock = nullptr;              // required
        TimerFactory* timers = nullptr;            // required
        ActivityLogger* activityLogger = nullptr;  // absent: no activity log is sent
        Jitter* jitter = nullptr;                  // absent: the process's own
        // Absent: the HTTPS probe of `probeUrl` (no probe address: counted as online).
        ConnectivityCheck checkConnectivity;
        QUrl probeUrl;
        QString imageFolder;  // with a final "/"; "": the data folder's "BackImage/"
        http::Timeouts apiTimeouts = http::kApiTimeouts;
        http::Timeouts downloadTimeouts = http::kDownloadTimeouts;
    };

    // `navigate` receives "VIDEO_PLAYER" once the device has moved on; it may destroy the flow.
    // Throws std::invalid_argument when a required service is missing.
    UuidValidationFlow(Services services, std::function<void(const QString& route)> navigate,
                       QObject* parent = nullptr);
    ~UuidValidationFlow() override;

    // Page start: the stored identity, or a new one, then the poll (first poll after 10 s).
    void initFunction();

    QString deviceUuid() const { return m_deviceUuid; }
    bool isActivated() const { return m_isActivated; }
    // Whether a move-on (background image, log, navigation) is under way.
    bool isMovingOn() const { return m_movingOn; }

    // The settings of a successful reply (public for tests).
    static void storeActivation(const MacAddressModel& reply);

  signals:
    // The identity or the state changed: redraw.
    void changed();

  private:
    void poll();
    void onPollAnswer(const std::optional<MacAddressModel>& reply);
    void moveOn();
    void fetchBackGroundImage(std::function<void(bool ok)> done);
    void useBuiltInBackgroundIfOnline(std::function<void()> done);
    void logActivation();

    Services m_services;
    std::function<void(const QString&)> m_navigate;
    std::unique_ptr<UuidViewModel> m_viewModel;
    QString m_deviceUuid;
    bool m_isActivated = false;
    bool m_movingOn = false;
    bool m_started = false;
    TimerPtr m_pollTimer;
    TimerPtr m_moveOnTimer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace talvo
