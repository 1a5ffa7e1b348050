#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime/jitter.h"
#include "core/runtime/timer_factory.h"

class QNetworkAccessManager;

namespace talvo {

class ConnectivityNotifier;

// Turns the platform's connectivity notices into online/offline values confirmed by a name
// lookup:
// - start() emits the initial value; every change notice then gives one value;
// - kinds that mean "no connection" give false at once, without a lookup;
// - one check runs at a time; notices that arrive meanwhile give one more check after it;
// - while the last value is offline, the check runs again every 30 s on average, each interval
//   spread by the jitter (a network that came back without a link change, or a name server that
//   failed at boot), and a return is emitted like any other value.
//
// Main thread only.
class ConnectivityService : public QObject {
    Q_OBJECT

  public:
    // Looks a host name up; `done(true)` when it gave at least one address. Must answer once.
    using Lookup = std::function<void(const QString& host, std::function<void(bool)> done)>;

    struct Settings {
        QString probeHost = QStringLiteral("www.google.com");
        std::chrono::milliseconds lookupTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds offlineRecheck{std::chrono::seconds(30)};  // the mean
        Jitter* jitter = nullptr;  // spreads each re-check interval; absent: the process's own
    };

    // `lookup` empty: the system resolver (QHostInfo) with the time-out of the settings.
    ConnectivityService(ConnectivityNotifier& notifier, TimerFactory& timers, Settings settings,
                        Lookup lookup = {}, QObject* parent = nullptr);
    ~ConnectivityService() override;

    // Checks the current state and emits the initial value; later notices are followed.
    void start();
    // The last value emitted (false before the first).
    bool lastValue() const { return m_last; }

    // The system resolver with a time-out, as used by default.
    static void systemLookup(const QString& host, std::chrono::milliseconds timeout,
                             TimerFactory& timers, QObject* context,
                             std::function<void(bool)> done);

    // One HTTPS GET of `url` with the process's TLS rule: true for status 200, false for any
    // other status, a failure or no answer within `timeout`. `done` runs on `manager`'s thread.
    static void checkInternetConnectivity(QNetworkAccessManager& manager, const QUrl& url,
                                          std::chrono::milliseconds timeout,
                                          std::function<void(bool)> done);

  signals:
    void internetChanged(bool online);

  private:
    void check();
    void emitValue(bool online);

    ConnectivityNotifier& m_notifier;
    TimerFactory& m_timers;
    Settings m_settings;
    Lookup m_lookup;
    bool m_started = false;
    bool m_checking = false;
    bool m_checkAgain = false;
    bool m_last = false;
    TimerPtr m_recheckTimer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace talvo
