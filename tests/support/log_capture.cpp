/*
 * Diverts Qt's process-wide message handler into a global list, since the handler is a plain
 * function and cannot carry an object. The constructor empties the list before installing it; the
 * destructor puts the previous handler back.
 */
#include "support/log_capture.h"

#include <QMutex>
#include <QMutexLocker>

namespace talvo::test {
namespace {

QMutex g_mutex;
QStringList g_lines;

void keep(QtMsgType, const QMessageLogContext&, const QString& text) {
    QMutexLocker lock(&g_mutex);
    g_lines << text;
}

}  // namespace

LogCapture::LogCapture() {
    {
        QMutexLocker lock(&g_mutex);
        g_lines.clear();
    }
    m_previous = qInstallMessageHandler(keep);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(m_previous);
}

QStringList LogCapture::lines() const {
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

QStringList LogCapture::linesWith(const QString& part) const {
    return lines().filter(part);
}

}  // namespace talvo::test
