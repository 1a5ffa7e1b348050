/*
 * Gives each backend call a throwaway object that is a child of the caller's context and owns one
 * worker. The answer handler calls end() before the caller's callback, so the worker has already
 * stopped when that callback runs. send() turns the HTTP result into text on the worker thread and
 * passes only that text across.
 */
#include "core/backend/one_shot_call.h"

#include <QNetworkAccessManager>

namespace talvo {
namespace {

int g_running = 0;  // main thread only

}  // namespace

OneShotCall::OneShotCall(const QString& name, QObject* context)
    : QObject(context), m_worker(std::make_unique<NetworkWorker>(name)) {
    ++g_running;
}

OneShotCall::~OneShotCall() {
    // A worker still held means the context went before the answer came; end() has not counted
    // this call down, so it happens here.
    if (m_worker) {
        --g_running;
    }
}

void OneShotCall::end() {
    if (!m_worker) {
        return;
    }
    --g_running;
    m_worker.reset();
    // Deferred, because end() runs inside a handler that was delivered to this object.
    deleteLater();
}

int OneShotCall::running() {
    return g_running;
}

QString OneShotCall::replyText(const http::Result& result, ReplyStyle style) {
    switch (style) {
        case ReplyStyle::BodyOrError:
            return result.isOk() ? QString::fromUtf8(result.body)
                                 : QString::fromLatin1(http::kError);
        case ReplyStyle::SuccessOrError:
            return QString::fromLatin1(result.isOk() ? http::kSuccess : http::kError);
        case ReplyStyle::StatusText:
            return result.replyTextWithoutSocketFailure();
    }
    return QString::fromLatin1(http::kError);
}

void OneShotCall::send(const QString& name, QObject* context, http::Request request,
                       ReplyStyle style, std::function<void(const QString& reply)> onReply) {
    start<QString>(
        name, context,
        [request = std::move(request), style](QNetworkAccessManager& network,
                                              std::function<void(QString)> answer) {
            http::send(network, request, [answer, style](const http::Result& result) {
                answer(replyText(result, style));
            });
        },
        [onReply = std::move(onReply)](QString reply) { onReply(reply); });
}

}  // namespace talvo
