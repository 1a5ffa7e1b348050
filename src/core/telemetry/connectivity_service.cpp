/*
 * Joins the notifier's change signal, a name lookup and a re-check timer into one stream of online
 * values. Notices and timer ticks both enter through check(), which either answers offline at once
 * or waits for the lookup, and each result leaves through emitValue(). That method also starts the
 * timer when offline and drops it when online. The lookup can be replaced; the default one races
 * the system resolver against a time-out.
 */
#include "core/telemetry/connectivity_service.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/backend/http_call.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"
#include "platform/connectivity_notifier.h"

namespace talvo {

ConnectivityService::ConnectivityService(ConnectivityNotifier& notifier, TimerFactory& timers,
                                         Settings settings, Lookup lookup, QObject* parent)
    : QObject(parent),
      m_notifier(notifier),
      m_timers(timers),
      m_settings(std::move(settings)),
      m_lookup(std::move(lookup)) {
    if (!m_lookup) {
        m_lookup = [this](const QString& host, std::function<void(bool)> done) {
            systemLookup(host, m_settings.lookupTimeout, m_timers, this, std::move(done));
        };
    }
}

ConnectivityService::~ConnectivityService() {
    *m_alive = false;
}

void ConnectivityService::start() {
    // A second call must not connect the notifier again, or each notice would run check() twice.
    if (m_started) {
        return;
    }
    m_started = true;
    connect(&m_notifier, &ConnectivityNotifier::changed, this, [this] { check(); });
    check();
}

void ConnectivityService::check() {
    if (m_checking) {
        m_checkAgain = true;
        return;
    }
    QStringList kinds;
    // If the query throws, kinds stays an empty list and isNone decides on that.
    ErrorGuard::run("connection kinds", [&] { kinds = m_notifier.connectionKinds(); });
    if (ConnectivityNotifier::isNone(kinds)) {
        emitValue(false);
        return;
    }
    // Set before the lookup starts, because a supplied lookup may answer before it returns.
    m_checking = true;
    // A lookup can outlive the service. Only the service holds m_alive strongly between calls, so
    // the weak pointer expires with it and the callback returns before touching a member.
    std::weak_ptr<bool> alive = m_alive;
    m_lookup(m_settings.probeHost, [this, alive](bool resolved) {
        if (alive.expired()) {
            return;
        }
        m_checking = false;
        emitValue(resolved);
        if (m_checkAgain) {
            // Cleared before check(), so that a notice during the new lookup can ask for another
            // one.
            m_checkAgain = false;
            check();
        }
    });
}

void ConnectivityService::emitValue(bool online) {
    m_last = online;
    if (online) {
        m_recheckTimer.reset();
    } else if (!m_recheckTimer) {
        // Created only when none is running: repeated offline values leave the current timer in
        // place instead of restarting its interval.
        m_recheckTimer = jitteredPeriodic(m_timers, jitterOr(m_settings.jitter),
                                          m_settings.offlineRecheck, [this] {
                                              if (!m_last) {
                                                  check();
                                              }
                                          });
    }
    qCInfo(lcTelemetry) << "internet" << (online ? "online" : "offline");
    emit internetChanged(online);
}

void ConnectivityService::systemLookup(const QString& host, std::chrono::milliseconds timeout,
                                       TimerFactory& timers, QObject* context,
                                       std::function<void(bool)> done) {
    // Answered once: by the resolver or by the time-out, whichever comes first.
    struct State {
        bool answered = false;
        TimerPtr timer;
        std::function<void(bool)> done;
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    // The resolver's callback holds the state strongly, which keeps the timer alive while the
    // lookup is pending.
    const int id = QHostInfo::lookupHost(host, context, [state](const QHostInfo& info) {
        if (state->answered) {
            return;
        }
        state->answered = true;
        state->timer.reset();
        bool resolved = false;
        // One usable address is enough; a failed lookup with an empty list leaves resolved false.
        for (const QHostAddress& address : info.addresses()) {
            resolved = resolved || !address.isNull();
        }
        ErrorGuard::run("name lookup", [&] { state->done(resolved); });
    });
    // The timer lives inside the state, so a strong capture here would form a cycle that keeps
    // both alive.
    std::weak_ptr<State> weak = state;
    state->timer = timers.singleShot(timeout, [weak, id] {
        const auto current = weak.lock();
        if (!current || current->answered) {
            return;
        }
        // Marked before the abort and before done, so a late resolver answer finds it set and done
        // runs once.
        current->answered = true;
        QHostInfo::abortHostLookup(id);
        current->done(false);
    });
}

void ConnectivityService::checkInternetConnectivity(QNetworkAccessManager& manager, const QUrl& url,
                                                    std::chrono::milliseconds timeout,
                                                    std::function<void(bool)> done) {
    QNetworkRequest request(url);
    request.setSslConfiguration(tls::sslConfiguration());
    QNetworkReply* reply = manager.get(request);
    http::WatchOptions options;
    options.timeouts = http::Timeouts{timeout, timeout};
    // Caps the body at 4 MiB (4194304 bytes), since only the outcome matters here and the content
    // is not used.
    options.maxBodyBytes = 4 * 1024 * 1024;
    http::watchReply(reply, options,
                     [done = std::move(done)](const http::Result& result) { done(result.isOk()); });
}

}  // namespace talvo
