#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/worker.h"

class QNetworkAccessManager;

namespace talvo {

// A background worker for backend calls: a talvo::Worker thread with its own
// QNetworkAccessManager, made on that thread on first use. Jobs get copies of their inputs and
// answer with copies; answers reach the caller on the caller's thread.
//
// Destroying the worker ends it: calls still in flight are aborted, and answers not yet delivered
// are dropped, so a caller that has ended its worker never hears from it again.
class NetworkWorker {
  public:
    explicit NetworkWorker(const QString& name);
    ~NetworkWorker();
    NetworkWorker(const NetworkWorker&) = delete;
    NetworkWorker& operator=(const NetworkWorker&) = delete;

    // Runs `job` on the worker thread with the worker's network manager and an `answer`
    // function. The job calls `answer` once, at once or later (from a network callback on the
    // worker thread); the value is then handed to `onAnswer` on the thread of `context`, unless
    // `context` or this worker is gone by then. A second call of `answer` is ignored. A job that
    // throws is reported to the error guard and answers nothing; jobs catch their own failures.
    template <class Answer>
    void call(std::function<void(QNetworkAccessManager&, std::function<void(Answer)>)> job,
              QObject* context, std::function<void(Answer)> onAnswer) {
        QPointer<QObject> target(context);
        std::shared_ptr<const bool> alive = m_alive;
        auto deliver = [target, alive, onAnswer = std::move(onAnswer)](Answer value) {
            if (!target) {
                return;
            }
            QMetaObject::invokeMethod(
                target.data(),
                [alive, onAnswer, value = std::move(value)]() mutable {
                    if (*alive) {
                        ErrorGuard::run("worker answer", [&] { onAnswer(std::move(value)); });
                    }
                },
                Qt::QueuedConnection);
        };
        m_worker.post([this, job = std::move(job), deliver = std::move(deliver)]() mutable {
            auto once = std::make_shared<bool>(false);
            std::function<void(Answer)> answer = [once, deliver](Answer value) {
                if (*once) {
                    return;
                }
                *once = true;
                deliver(std::move(value));
            };
            job(manager(), std::move(answer));
        });
    }

    // True on the worker's own thread.
    bool isCurrentThread() const { return m_worker.isCurrentThread(); }

  private:
    // The worker thread's manager; only called on that thread.
    QNetworkAccessManager& manager();

    // Written and read on the owner's thread only (the deliveries run there).
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Worker m_worker;
    QNetworkAccessManager* m_manager = nullptr;  // belongs to the worker thread
};

}  // namespace talvo
