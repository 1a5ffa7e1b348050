#pragma once

#include <QByteArray>
#include <QString>

// The fatal-signal handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): it writes a fatal report
// with async-signal-safe calls only, into "<dir>/fatal-<seconds>-<pid>.tmp" renamed to ".crash"
// when whole, then lets the signal end the process as it would have (core dump, exit status).
// One handler per process: everything it needs is prepared when it is installed.
namespace talvo::crash {

inline constexpr const char* kReportSuffix = ".crash";
inline constexpr const char* kPartialSuffix = ".tmp";

// "SIGSEGV", ... ; "signal" for any other.
const char* signalName(int signalNumber);

// Whether a handler is installed (by anyone).
bool fatalSignalHandlerTaken();

// Installs the handler for `owner`; every report begins with `header`. False (and logged) when
// the folder cannot be made, its path or the header is too long, or another owner has it.
bool installFatalSignalHandler(const void* owner, const QString& dir, const QByteArray& header);
// Puts back the handlers that were there before; only after an install that succeeded.
void uninstallFatalSignalHandler();

}  // namespace talvo::crash
