#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// What a crash report says and how it is written: the events and envelopes that the crash-report
// service reads, and the fatal-report files that the signal handler leaves for the next start.
// Every text that may carry a secret (function names, messages, the release) is redacted.
namespace talvo::crash {

// "talvo-player@<version>+<build>"
QString release();
// A new event id: 32 hexadecimal digits.
QString newEventId();

// The frames of a stack captured at a throw (innermost first, starting inside the throw hook),
// outermost first as the service wants them.
QJsonArray framesOfCapturedStack(const QStringList& stack);

// One exception value of an event; `frames` empty: no stack trace.
QJsonObject exceptionValue(const QString& type, const QString& value, const QJsonArray& frames,
                           const QJsonObject& mechanism);

// The event: its id, time, level ("error", "fatal"), release, the one exception, where it came
// from (the "where" tag), and the SDK and operating system.
QJsonObject eventPayload(const QString& eventId, const QDateTime& timestamp, const QString& level,
                         const QString& releaseName, const QJsonObject& exception,
                         const QString& where);

// The envelope that carries one event: header line (event id, DSN without its secret, time of
// sending), item header line, the event.
QByteArray envelope(const QString& dsnText, const QString& eventId, const QJsonObject& payload,
                    const QDateTime& sentAt);

// A fatal report as the signal handler wrote it:
//   talvo-crash 1 / release <r> / signal <n> / time <s> / pid <p> / frames / <addresses> /
//   symbols / <backtrace_symbols lines> / end
struct FatalReport {
    int signalNumber = 0;
    QDateTime time;
    QString releaseName;
    QStringList addresses;  // innermost first
    QStringList symbols;    // backtrace_symbols lines, same order
};

// The first lines of every fatal report, up to the signal.
QByteArray fatalReportHeader();

// None when the text is no fatal report or names no signal.
std::optional<FatalReport> parseFatalReport(const QByteArray& text);

// The report's frames, outermost first, each named from its symbol line where there is one.
QJsonArray framesOfFatalReport(const FatalReport& report);

}  // namespace talvo::crash
