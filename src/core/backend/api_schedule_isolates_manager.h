#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

#include "core/backend/http_call.h"
#include "core/runtime/jitter.h"
#include "core/runtime/timer_factory.h"

namespace talvo {

class NetworkWorker;

// Drives the paged schedule fetch: a long-lived worker asks the backend for page "1" of the
// schedule list, then for the remaining pages one at a time; one run through all pages is a
// cycle. Every reply goes to `onPageReply` first; after the last page `onCycleDone` runs and the
// next cycle starts after the pause (300 seconds on average: each pause is spread by the jitter,
// so that the screens of a fleet do not ask in step).
//
// A failure reply ("error", "no_internet", a status code, a body that is not a page) ends the
// cycle; the manager then waits the same pause and starts a new cycle from page "1", so a single
// bad answer never ends fetching for good. The caller's reaction to the failure (local playback,
// token refresh) is its own.
//
// The access token and the address are fixed when the manager is made; a token renewed later
// reaches only a new manager. stop() (or destruction) ends the manager for good: its pause timer,
// its worker and any reply still on its way.
//
// Lives on the main thread.
class ApiScheduleIsolatesManager : public QObject {
    Q_OBJECT

  public:
    static constexpr int kNextNDays = 2;
    static constexpr int kPageLimit = 10;
    static constexpr std::chrono::seconds kCyclePause{300};

    // `page` is the page the reply answers ("1", "2", ...).
    using PageReply = std::function<void(const QString& reply, const QString& page)>;

    struct Options {
        TimerFactory* timers = nullptr;  // default: Qt timers
        http::Timeouts timeouts = http::kApiTimeouts;
        std::chrono::milliseconds pause = kCyclePause;  // the mean
        Jitter* jitter = nullptr;                       // absent: the process's own
    };

    // Nothing runs until start().
    ApiScheduleIsolatesManager(QString baseUrl, QString token, std::function<void()> onCycleDone,
                               PageReply onPageReply, Options options, QObject* parent = nullptr);
    ~ApiScheduleIsolatesManager() override;

    // Starts the worker; it is ready once its first message has come back.
    void start();
    // Starts a cycle at page "1" as soon as the worker is ready.
    void sendInitialPage();
    // Ends the manager: no more requests, replies or cycles.
    void stop();

    // A reply is a page when it is a JSON object that reads as a schedule page.
    static bool isPage(const QString& reply);

    bool isReady() const { return m_ready; }
    bool isProcessing() const { return m_isProcessing; }
    bool isFirstPage() const { return m_isFirstPage; }
    bool isPausing() const { return m_restartTimer && m_restartTimer->isActive(); }
    bool isStopped() const { return m_stopped; }
    const QStringList& pageQueue() const { return m_pageQueue; }
    const QString& token() const { return m_token; }
    const QString& baseUrl() const { return m_baseUrl; }

  private:
    void workerReady();
    void handleReply(const QString& reply);
    void _handleFirstApiResponse(const QString& body);
    void _processNext();
    void pauseThenRestart();
    void restart();
    void requestPage(const QString& page);

    QString m_baseUrl;
    QString m_token;
    std::function<void()> m_onCycleDone;
    PageReply m_onPageReply;
    Options m_options;
    std::unique_ptr<TimerFactory> m_ownTimers;
    TimerFactory* m_timers;

    std::unique_ptr<NetworkWorker> m_worker;
    bool m_ready = false;
    bool m_initialPageWanted = false;
    bool m_isProcessing = false;
    bool m_isFirstPage = true;
    bool m_stopped = false;
    QStringList m_pageQueue;
    QString m_pageInFlight;
    TimerPtr m_restartTimer;
};

}  // namespace talvo
