#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/backend/http_call.h"
#include "core/backend/network_worker.h"

namespace talvo {

// A one-shot worker: one job on a worker thread of its own, exactly one answer on the caller's
// thread, after which the worker ends. The call belongs to `context`: when `context` goes first,
// the worker ends and the answer is dropped.
class OneShotCall : public QObject {
    Q_OBJECT

  public:
    // What a plain backend call answers.
    enum class ReplyStyle {
        BodyOrError,     // status 200: the body; anything else (socket failure too): "error"
        SuccessOrError,  // status 200: "success"; anything else: "error"
        StatusText,      // status 200: the body; another status: its code; else "error"
    };

    // Runs `job` with the worker's network manager; the job calls its `answer` once.
    template <class Answer>
    static void start(const QString& name, QObject* context,
                      std::function<void(QNetworkAccessManager&, std::function<void(Answer)>)> job,
                      std::function<void(Answer)> onAnswer) {
        auto* call = new OneShotCall(name, context);
        call->m_worker->call<Answer>(std::move(job), call,
                                     [call, onAnswer = std::move(onAnswer)](Answer answer) {
                                         call->end();
                                         onAnswer(std::move(answer));
                                     });
    }

    // One backend call whose reply is a text of the given style.
    static void send(const QString& name, QObject* context, http::Request request, ReplyStyle style,
                     std::function<void(const QString& reply)> onReply);

    // The reply text of a finished call in the given style.
    static QString replyText(const http::Result& result, ReplyStyle style);

    // One-shot calls whose answer has not arrived yet (for tests and diagnostics).
    static int running();

  private:
    OneShotCall(const QString& name, QObject* context);
    ~OneShotCall() override;
    void end();

    std::unique_ptr<NetworkWorker> m_worker;
};

}  // namespace talvo
