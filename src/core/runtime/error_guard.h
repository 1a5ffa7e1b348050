#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <utility>

namespace talvo {

// One error that nothing else caught, with the stack where it was thrown.
struct CapturedError {
    QString type;       // exception type name, demangled
    QString message;    // what()
    QString where;      // the guarded place that caught it ("timer", "worker reply", ...)
    QStringList stack;  // innermost frame first; "symbol (0xaddress)" or "0xaddress"
};

// The top-level guard: every callback that the event loop runs goes through run(), so an
// exception ends that callback only and is handed to the installed handler (the crash reporter).
class ErrorGuard {
  public:
    using Handler = std::function<void(const CapturedError&)>;

    // Installs the process-wide handler; returns the previous one.
    static Handler setHandler(Handler handler);

    template <class F>
    static void run(const char* where, F&& action) noexcept {
        try {
            std::forward<F>(action)();
        } catch (...) {
            report(std::current_exception(), where);
        }
    }

    // Turns the exception into a CapturedError and hands it to the handler. Never throws.
    static void report(std::exception_ptr error, const char* where) noexcept;
    static CapturedError capture(std::exception_ptr error, const char* where);
};

// Stack traces: the frames of the last exception thrown on this thread, recorded at the throw.
namespace stacktrace {
QStringList lastThrow();
void recordThrow() noexcept;  // called by the throw hook
// The raw frames recorded by the last throw on this thread (kept with the throw hook, so that
// the hook is always linked in, even where a sanitizer runtime also defines __cxa_throw).
void* const* lastThrowFrames(int& count) noexcept;
QStringList current(int skip = 0);
}  // namespace stacktrace

}  // namespace talvo
