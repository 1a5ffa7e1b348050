/*
 * Keeps a process-wide list of secrets and replaces them in each message on its way to the
 * previous Qt message handler. handler() calls redact(), which takes g_mutex, so code that holds
 * g_mutex must not log: the mutex is not recursive and would deadlock.
 */
#include "core/runtime/logging.h"

#include <QMutex>
#include <QSet>
#include <algorithm>

Q_LOGGING_CATEGORY(lcStartup, "talvo.startup")
Q_LOGGING_CATEGORY(lcSettings, "talvo.settings")
Q_LOGGING_CATEGORY(lcStore, "talvo.store")
Q_LOGGING_CATEGORY(lcSchedule, "talvo.schedule")
Q_LOGGING_CATEGORY(lcBackend, "talvo.backend")
Q_LOGGING_CATEGORY(lcMqtt, "talvo.mqtt")
Q_LOGGING_CATEGORY(lcTelemetry, "talvo.telemetry")
Q_LOGGING_CATEGORY(lcPlayback, "talvo.playback")
Q_LOGGING_CATEGORY(lcCrash, "talvo.crash")
Q_LOGGING_CATEGORY(lcUpdate, "talvo.update")

namespace talvo::logging {
namespace {

QMutex g_mutex;
QStringList g_secrets;  // longest first, so a secret that contains another is replaced whole
QtMessageHandler g_previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString clean = redact(message);
    if (g_previous) {
        g_previous(type, context, clean);
    }
}

}  // namespace

void registerSecret(const QString& secret) {
    // Very short values would blank out ordinary words; they are not worth hiding that way.
    if (secret.size() < 4) {
        return;
    }
    QMutexLocker lock(&g_mutex);
    if (g_secrets.contains(secret)) {
        return;
    }
    g_secrets.append(secret);
    // With "abcd" and "abcdef" registered, the longer one must go first; otherwise "abcdef" would
    // be logged as "***ef".
    std::sort(g_secrets.begin(), g_secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

QString redact(QString text) {
    QMutexLocker lock(&g_mutex);
    for (const QString& secret : std::as_const(g_secrets)) {
        text.replace(secret, QStringLiteral("***"));
    }
    return text;
}

void installRedactingHandler() {
    QMutexLocker lock(&g_mutex);
    // A second call must not install again, or g_previous would become handler() itself and each
    // message would recurse without end.
    if (g_previous == nullptr) {
        g_previous = qInstallMessageHandler(handler);
    }
}

}  // namespace talvo::logging
