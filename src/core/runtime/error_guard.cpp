/*
 * Turns an exception into a CapturedError and passes it to one process-wide handler. report()
 * calls capture(), which takes the stack recorded at the last throw on this thread and rethrows
 * the exception to learn its type and text. It then logs the result and calls the handler outside
 * the lock. Both stack functions turn raw addresses into text through symbolise().
 */
#include "core/runtime/error_guard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <QLoggingCategory>
#include <array>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcGuard, "talvo.guard")

namespace talvo {
namespace {

std::mutex g_handlerMutex;
ErrorGuard::Handler g_handler;

constexpr int kMaxFrames = 64;

// __cxa_demangle allocates its result, which must go back through free(). A name it cannot decode,
// such as the C symbol "main", is returned unchanged.
QString demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString result = QString::fromUtf8(status == 0 && out ? out : name);
    std::free(out);  // NOLINT(cppcoreguidelines-no-malloc)
    return result;
}

QStringList symbolise(void* const* frames, int count) {
    QStringList out;
    for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<quintptr>(frames[i]);
        const QString hex = QStringLiteral("0x%1").arg(address, 0, 16);
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
            out << QStringLiteral("%1 (%2)").arg(demangle(info.dli_sname), hex);
        } else {
            out << hex;
        }
    }
    return out;
}

}  // namespace

// The swap leaves the old handler in the parameter, which is returned. With an empty handler,
// errors are only logged.
ErrorGuard::Handler ErrorGuard::setHandler(Handler handler) {
    std::lock_guard lock(g_handlerMutex);
    std::swap(g_handler, handler);
    return handler;
}

// `error` must not be null, as std::rethrow_exception requires.
CapturedError ErrorGuard::capture(std::exception_ptr error, const char* where) {
    CapturedError captured;
    captured.where = QString::fromUtf8(where);
    // Taken first, since another throw on this thread would overwrite the recorded frames.
    captured.stack = stacktrace::lastThrow();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        captured.type = demangle(typeid(e).name());
        captured.message = QString::fromUtf8(e.what());
    } catch (...) {
        // For `throw 42` the type reads "int".
        const std::type_info* info = abi::__cxa_current_exception_type();
        captured.type = info ? demangle(info->name()) : QStringLiteral("unknown");
        captured.message = QStringLiteral("non-standard exception");
    }
    return captured;
}

void ErrorGuard::report(std::exception_ptr error, const char* where) noexcept {
    try {
        const CapturedError captured = capture(error, where);
        qCWarning(lcGuard).noquote()
            << "uncaught error in" << captured.where << ":" << captured.type << captured.message;
        Handler handler;
        {
            // Copied so that the handler runs unlocked and may itself call setHandler().
            std::lock_guard lock(g_handlerMutex);
            handler = g_handler;
        }
        if (handler) {
            handler(captured);
        }
    } catch (...) {
        // The reporter itself failed: nothing more can be done without risking the process.
    }
}

namespace stacktrace {

QStringList lastThrow() {
    int count = 0;
    void* const* frames = lastThrowFrames(count);
    return symbolise(frames, count);
}

QStringList current(int skip) {
    std::array<void*, kMaxFrames> frames{};
    const int count = ::backtrace(frames.data(), kMaxFrames);
    // The extra 1 drops current() itself: with 10 frames and skip 2, first is 3 and 7 frames
    // remain.
    const int first = std::min(count, skip + 1);
    return symbolise(frames.data() + first, count - first);
}

}  // namespace stacktrace
}  // namespace talvo
