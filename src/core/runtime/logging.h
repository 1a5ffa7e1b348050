#pragma once

#include <QLoggingCategory>
#include <QString>

// Diagnostic categories, so that journald and QT_LOGGING_RULES can filter them.
Q_DECLARE_LOGGING_CATEGORY(lcStartup)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
Q_DECLARE_LOGGING_CATEGORY(lcStore)
Q_DECLARE_LOGGING_CATEGORY(lcSchedule)
Q_DECLARE_LOGGING_CATEGORY(lcBackend)
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)
Q_DECLARE_LOGGING_CATEGORY(lcTelemetry)
Q_DECLARE_LOGGING_CATEGORY(lcPlayback)
Q_DECLARE_LOGGING_CATEGORY(lcCrash)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

namespace talvo::logging {

// Registers a secret (password, token) that must never reach a log line. The installed message
// handler replaces every registered secret with "***" before a line is written.
void registerSecret(const QString& secret);
// Replaces every registered secret in `text`.
QString redact(QString text);
// Installs the redacting message handler in front of Qt's own.
void installRedactingHandler();

}  // namespace talvo::logging
