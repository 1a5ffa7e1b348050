#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/runtime/error_guard.h"

namespace talvo {

// A thread with its own event loop. Jobs receive copies of their inputs and answer with copies,
// delivered on the thread of a context object; no state is shared with the caller.
class Worker {
  public:
    explicit Worker(const QString& name);
    ~Worker();  // asks the event loop to quit and waits for the thread
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `job` on the worker thread.
    void post(std::function<void()> job);

    // Runs `job` on the worker thread and hands its result to `reply` on the thread of `context`.
    // When `context` is gone by then, the reply is dropped.
    template <class Job, class Reply>
    void run(Job job, QObject* context, Reply reply) {
        using Result = std::decay_t<std::invoke_result_t<Job>>;
        QPointer<QObject> target(context);
        post([job = std::move(job), target, reply = std::move(reply)]() mutable {
            Result result = job();
            if (!target) {
                return;
            }
            QMetaObject::invokeMethod(
                target.data(),
                [reply = std::move(reply), result = std::move(result)]() mutable {
                    ErrorGuard::run("worker reply", [&] { reply(std::move(result)); });
                },
                Qt::QueuedConnection);
        });
    }

    // The object that lives on the worker thread (for Qt objects that must be parented there).
    QObject* anchor() const { return m_anchor; }
    bool isCurrentThread() const { return QThread::currentThread() == &m_thread; }

  private:
    QThread m_thread;
    QObject* m_anchor = nullptr;
};

}  // namespace talvo
