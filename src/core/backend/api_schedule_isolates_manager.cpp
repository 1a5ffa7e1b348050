#include "core/backend/api_schedule_isolates_manager.h"

#include <QNetworkAccessManager>
#include <optional>

#include "core/backend/network_worker.h"
#include "core/model/schedule_response.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

namespace talvo {
namespace {

// More pages than any device is given; a larger "totalPages" is a backend fault that must not
// make the player queue (and then ask for) millions of pages.
constexpr qint64 kMaxPages = 10000;

std::optional<ScheduleResponse> readPage(const QString& reply) {
    // Every failure reply ("error", "no_internet", "404", ...) fails here too: none of them is
    // the text of a JSON object.
    try {
        return ScheduleResponse::fromJsonText(reply.toUtf8());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The failure reply as it may be logged: a reply text of ours or a status code, never a body.
QString failureName(const QString& reply) {
    bool isNumber = false;
    reply.toInt(&isNumber);
    if (isNumber || reply == QLatin1String(http::kError) ||
        reply == QLatin1String(http::kNoInternet)) {
        return reply;
    }
    return QStringLiteral("a body that is not a page");
}

}  // namespace

ApiScheduleIsolatesManager::ApiScheduleIsolatesManager(QString baseUrl, QString token,
                                                       std::function<void()> onCycleDone,
                                                       PageReply onPageReply, Options options,
                                                       QObject* parent)
    : QObject(parent),
      m_baseUrl(std::move(baseUrl)),
      m_token(std::move(token)),
      m_onCycleDone(std::move(onCycleDone)),
      m_onPageReply(std::move(onPageReply)),
      m_options(options),
      m_ownTimers(options.timers == nullptr ? std::make_unique<QtTimerFactory>() : nullptr),
      m_timers(options.timers != nullptr ? options.timers : m_ownTimers.get()) {}

ApiScheduleIsolatesManager::~ApiScheduleIsolatesManager() {
    stop();
}

bool ApiScheduleIsolatesManager::isPage(const QString& reply) {
    return readPage(reply).has_value();
}

void ApiScheduleIsolatesManager::start() {
    if (m_stopped || m_worker) {
        return;
    }
    m_worker = std::make_unique<NetworkWorker>(QStringLiteral("schedule fetch"));
    // The worker's first message says that it runs; requests wait for it.
    m_worker->call<bool>(
        [](QNetworkAccessManager&, std::function<void(bool)> answer) { answer(true); }, this,
        [this](bool) { workerReady(); });
}

void ApiScheduleIsolatesManager::workerReady() {
    if (m_stopped) {
        return;
    }
    m_ready = true;
    if (m_initialPageWanted) {
        m_initialPageWanted = false;
        sendInitialPage();
    }
}

void ApiScheduleIsolatesManager::sendInitialPage() {
    if (m_stopped) {
        return;
    }
    if (!m_ready) {
        m_initialPageWanted = true;
        return;
    }
    m_pageQueue = QStringList{QStringLiteral("1")};
    _processNext();
}

void ApiScheduleIsolatesManager::stop() {
    m_stopped = true;
    m_restartTimer.reset();
    m_worker.reset();  // aborts a request in flight; its reply is never delivered
}

void ApiScheduleIsolatesManager::requestPage(const QString& page) {
    http::Request request;
    request.baseUrl = m_baseUrl;
    request.path = QStringLiteral("schedules/content-layouts");
    request.query = {{QStringLiteral("nextNDays"), QString::number(kNextNDays)},
                     {QStringLiteral("page"), page},
                     {QStringLiteral("limit"), QString::number(kPageLimit)}};
    request.accessToken = m_token;
    request.timeouts = m_options.timeouts;
    m_pageInFlight = page;
    m_worker->call<QString>(
        [request](QNetworkAccessManager& network, std::function<void(QString)> answer) {
            http::send(network, request,
                       [answer](const http::Result& result) { answer(result.replyText()); });
        },
        this, [this](const QString& reply) { handleReply(reply); });
}

void ApiScheduleIsolatesManager::handleReply(const QString& reply) {
    if (m_stopped) {
        return;
    }
    const QString page = m_pageInFlight;
    ErrorGuard::run("schedule page reply", [&] { m_onPageReply(reply, page); });
    if (m_stopped) {
        return;  // the reply's handler ended this manager
    }
    m_isProcessing = false;
    const std::optional<ScheduleResponse> read = readPage(reply);
    if (!read) {
        qCInfo(lcBackend).noquote() << "schedule page" << page << "failed:" << failureName(reply)
                                    << "- next fetch in" << m_options.pause.count() / 1000 << "s";
        pauseThenRestart();
        return;
    }
    if (m_isFirstPage) {
        _handleFirstApiResponse(reply);
    } else {
        _processNext();
    }
}

void ApiScheduleIsolatesManager::_handleFirstApiResponse(const QString& body) {
    const std::optional<ScheduleResponse> first = readPage(body);
    // A first page without "totalPages" is taken as the only page.
    qint64 totalPages = first && first->totalPages() ? *first->totalPages() : 1;
    if (totalPages > kMaxPages) {
        qCWarning(lcBackend) << "the backend announced" << totalPages
                             << "schedule pages; asking for" << kMaxPages;
        totalPages = kMaxPages;
    }
    for (qint64 page = 2; page <= totalPages; ++page) {
        m_pageQueue.append(QString::number(page));
    }
    m_isFirstPage = false;
    _processNext();
}

void ApiScheduleIsolatesManager::_processNext() {
    if (m_stopped) {
        return;
    }
    if (!m_isProcessing && !m_pageQueue.isEmpty()) {
        m_isProcessing = true;
        requestPage(m_pageQueue.takeFirst());
        return;
    }
    if (!m_pageQueue.isEmpty()) {
        return;  // a page is in flight
    }
    ErrorGuard::run("schedule fetch cycle end", [&] { m_onCycleDone(); });
    if (m_stopped) {
        return;
    }
    pauseThenRestart();
}

void ApiScheduleIsolatesManager::pauseThenRestart() {
    m_restartTimer = m_timers->singleShot(jitterOr(m_options.jitter).spread(m_options.pause),
                                          [this] { restart(); });
}

void ApiScheduleIsolatesManager::restart() {
    if (m_stopped) {
        return;
    }
    m_isProcessing = false;
    m_pageQueue.clear();
    m_isFirstPage = true;
    sendInitialPage();
}

}  // namespace talvo
