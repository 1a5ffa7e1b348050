#include "core/runtime/worker.h"

namespace talvo {

Worker::Worker(const QString& name) {
    m_thread.setObjectName(name);
    m_anchor = new QObject;
    m_anchor->moveToThread(&m_thread);
    m_thread.start();
}

Worker::~Worker() {
    m_thread.quit();
    m_thread.wait();
    delete m_anchor;  // its thread has ended, so nothing else can touch it
}

void Worker::post(std::function<void()> job) {
    QMetaObject::invokeMethod(
        m_anchor, [job = std::move(job)] { ErrorGuard::run("worker job", job); },
        Qt::QueuedConnection);
}

}  // namespace talvo
