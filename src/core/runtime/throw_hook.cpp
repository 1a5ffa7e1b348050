// Records the stack at every throw, so that a report shows where an error came from rather than
// where it was caught. Forwards to the runtime's own __cxa_throw. Kept apart from <cxxabi.h>,
// whose declaration of the same function differs in spelling.
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <typeinfo>

namespace talvo::stacktrace {
namespace {
constexpr int kMaxThrowFrames = 64;
thread_local std::array<void*, kMaxThrowFrames> t_throwFrames{};
thread_local int t_throwFrameCount = 0;
}  // namespace

void recordThrow() noexcept {
    t_throwFrameCount = ::backtrace(t_throwFrames.data(), kMaxThrowFrames);
}

void* const* lastThrowFrames(int& count) noexcept {
    count = t_throwFrameCount;
    return t_throwFrames.data();
}
}  // namespace talvo::stacktrace

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier)
[[noreturn]] void __cxa_throw(void* thrown, std::type_info* type, void (*destructor)(void*)) {
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    talvo::stacktrace::recordThrow();
    real(thrown, type, destructor);
    std::abort();
}
}
