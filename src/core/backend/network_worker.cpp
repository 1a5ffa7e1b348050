#include "core/backend/network_worker.h"

#include <QNetworkAccessManager>

namespace talvo {

NetworkWorker::NetworkWorker(const QString& name) : m_worker(name) {}

NetworkWorker::~NetworkWorker() {
    *m_alive = false;
    // The manager (and with it every reply in flight) goes on its own thread, before the thread
    // ends; Worker's destructor then stops the thread.
    QMetaObject::invokeMethod(
        m_worker.anchor(),
        [this] {
            delete m_manager;
            m_manager = nullptr;
        },
        Qt::BlockingQueuedConnection);
}

QNetworkAccessManager& NetworkWorker::manager() {
    if (m_manager == nullptr) {
        m_manager = new QNetworkAccessManager;
    }
    return *m_manager;
}

}  // namespace talvo
