/*
 * Catches fatal signals and writes a report file from inside the signal handler. Installation does
 * the work that needs allocation in advance: it creates the folder, copies the path prefix and
 * header into g_fatal, loads the unwinder and sets up a spare stack. When a signal arrives,
 * onFatalSignal takes the backtrace, writeFatalReport composes the file from fixed buffers, and
 * the signal is raised again with its default action. One owner at a time may hold the handlers,
 * and uninstalling puts the earlier signal actions back.
 */
#include "core/startup/fatal_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "core/runtime/logging.h"

namespace talvo::crash {
namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Counts the handler's own frame, so a report holds at most 127.
constexpr int kMaxSignalFrames = 128;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kHeaderCapacity = 512;
constexpr std::size_t kAltStackSize = 64 * 1024;

// Everything the handler touches is fixed before it can run.

struct FatalState {
    std::array<char, kPathCapacity> prefix{};  // "<crashDir>/fatal-"
    std::size_t prefixLength = 0;
    std::array<char, kHeaderCapacity> header{};  // the first lines of every report
    std::size_t headerLength = 0;
    std::array<struct sigaction, kFatalSignals.size()> previous{};
};

FatalState g_fatal;
// Set once the first report begins. Its type is one that a signal handler may read and write.
volatile std::sig_atomic_t g_handlingSignal = 0;
// Only compared with null and never dereferenced.
std::atomic<const void*> g_signalOwner{nullptr};
// Static, so it stays valid for the thread that was given it, even after the handlers are
// uninstalled.
alignas(16) std::array<char, kAltStackSize> g_altStack{};

// A fixed buffer for composing text without allocating.
struct SignalText {
    std::array<char, kPathCapacity + 128> data{};
    std::size_t length = 0;

    void append(const char* text, std::size_t count) {
        // One place is kept for the terminating zero, and text that does not fit is cut off.
        for (std::size_t i = 0; i < count && length + 1 < data.size(); ++i) {
            data[length++] = text[i];
        }
        data[length] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    // Digits come out lowest first and are then appended in reverse: 26 in base 16 gives 'a', then
    // '1', and is written as "1a". The do loop makes 0 come out as "0". The 32 places suffice for
    // 64 bits in base 10 or 16, the two bases used here.
    void appendNumber(unsigned long long value, unsigned base) {
        std::array<char, 32> digits{};
        std::size_t count = 0;
        do {
            const auto digit = static_cast<unsigned>(value % base);
            digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
            value /= base;
        } while (value != 0 && count < digits.size());
        while (count > 0) {
            append(&digits[--count], 1);
        }
    }
};

// write may take fewer bytes than it was given, so the loop goes on from where it stopped. An
// interrupted call is repeated, and any other error gives up silently, as a signal handler has
// nobody to tell.
void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const SignalText& text) {
    writeAll(fd, text.data.data(), text.length);
}

// Written to "<name>.tmp" and renamed, so the next start never reads half a report.
void writeFatalReport(int signalNumber, void* const* frames, int frameCount,
                      const void* interrupted) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Time and process id make up the name, for example "fatal-1700000000-4242", and the temporary
    // and the final name differ only in the suffix. The same time goes into the "time" line.
    SignalText base;
    base.append(g_fatal.prefix.data(), g_fatal.prefixLength);
    base.appendNumber(static_cast<unsigned long long>(now.tv_sec), 10);
    base.append("-");
    base.appendNumber(static_cast<unsigned long long>(::getpid()), 10);
    SignalText partial = base;
    partial.append(kPartialSuffix);
    SignalText finished = base;
    finished.append(kReportSuffix);

    // Readable and writable by the user alone. If it cannot be opened there is no report, but the
    // handler still goes on to end the process.
    const int fd = ::open(partial.data.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    writeAll(fd, g_fatal.header.data(), g_fatal.headerLength);
    SignalText line;
    line.append("signal ");
    line.appendNumber(static_cast<unsigned long long>(signalNumber), 10);
    line.append("\ntime ");
    line.appendNumber(static_cast<unsigned long long>(now.tv_sec), 10);
    line.append("\npid ");
    line.appendNumber(static_cast<unsigned long long>(::getpid()), 10);
    line.append("\nframes\n");
    writeText(fd, line);
    for (int i = 0; i < frameCount; ++i) {
        SignalText address;
        address.append("0x");
        address.appendNumber(reinterpret_cast<std::uintptr_t>(frames[i]), 16);
        address.append("\n");
        writeText(fd, address);
    }
    writeAll(fd, "symbols\n", 8);
    // A return address can lie just past its caller (a call to a function that never returns
    // is often the caller's last instruction), so callers are named from the byte before it.
    // Only the interrupted instruction itself is named as it stands.
    std::array<void*, kMaxSignalFrames> lookup{};
    const int lookupCount = frameCount < kMaxSignalFrames ? frameCount : kMaxSignalFrames;
    for (int i = 0; i < lookupCount; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        // A return address 0x401005 is looked up as 0x401004. Zero is left alone, because
        // subtracting would wrap it round to the highest address.
        lookup[static_cast<std::size_t>(i)] = frames[i] == interrupted || address == 0
                                                  ? frames[i]
                                                  : reinterpret_cast<void*>(address - 1);
    }
    // Writes straight to the descriptor without allocating.
    ::backtrace_symbols_fd(lookup.data(), lookupCount, fd);
    writeAll(fd, "end\n", 4);
    ::fsync(fd);
    ::close(fd);
    ::rename(partial.data.data(), finished.data.data());
}

// Gives the program counter at the moment of the signal. When it is null, no real frame matches
// it, and every non-zero address is looked up one byte earlier.
void* interruptedInstruction(void* context) {
    if (context == nullptr) {
        return nullptr;
    }
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(state->uc_mcontext.pc);
#else
    (void)state;
    return nullptr;
#endif
}

void onFatalSignal(int signalNumber, siginfo_t* /*info*/, void* context) {
    const int savedErrno = errno;
    std::array<void*, kMaxSignalFrames> frames{};
    const int count = ::backtrace(frames.data(), kMaxSignalFrames);
    // Another thread can enter with a different fatal signal while a report is being written. It
    // skips the writing and goes straight to the default action.
    if (g_handlingSignal == 0) {
        g_handlingSignal = 1;
        // Frame 0 is this handler.
        writeFatalReport(signalNumber, frames.data() + 1, count > 1 ? count - 1 : 0,
                         interruptedInstruction(context));
    }
    // Default action again; the signal stays blocked until this returns, then ends the process
    // as it would have without the reporter (core dump, exit status).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    ::raise(signalNumber);
    errno = savedErrno;
}

// Does not check the size: the text must be shorter than kPathCapacity, which the caller makes
// sure of beforehand.
void copyInto(std::array<char, kPathCapacity>& target, std::size_t& length,
              const QByteArray& text) {
    length = static_cast<std::size_t>(text.size());
    std::memcpy(target.data(), text.constData(), length);
    target[length] = '\0';
}

}  // namespace

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            // A report read from disk can carry a number outside the five handled here, so callers
            // get a usable name instead of null.
            return "signal";
    }
}

bool fatalSignalHandlerTaken() {
    return g_signalOwner.load() != nullptr;
}

bool installFatalSignalHandler(const void* owner, const QString& dir, const QByteArray& header) {
    if (!QDir().mkpath(dir)) {
        qCWarning(lcCrash).noquote()
            << "cannot create the crash folder" << dir << "; fatal signals will not be reported";
        return false;
    }
    const QByteArray prefix =
        QFile::encodeName(QDir(dir).absoluteFilePath(QStringLiteral("fatal-")));
    // The 64 spare bytes leave room for the time, process id and suffix, so the prefix may have at
    // most 4031 bytes. The header may have at most 511.
    if (static_cast<std::size_t>(prefix.size()) + 64 >= kPathCapacity ||
        static_cast<std::size_t>(header.size()) >= kHeaderCapacity) {
        qCWarning(lcCrash) << "crash folder path too long; fatal signals will not be reported";
        return false;
    }
    const void* expected = nullptr;
    // Claims the handlers in one atomic step before g_fatal is touched, so a refused caller leaves
    // the holder's data alone. A second call by the same owner is refused as well.
    if (!g_signalOwner.compare_exchange_strong(expected, owner)) {
        qCWarning(lcCrash) << "another crash reporter handles fatal signals already";
        return false;
    }
    copyInto(g_fatal.prefix, g_fatal.prefixLength, prefix);
    std::memcpy(g_fatal.header.data(), header.constData(), static_cast<std::size_t>(header.size()));
    g_fatal.headerLength = static_cast<std::size_t>(header.size());
    g_handlingSignal = 0;

    // Loads the unwinder now: its first use allocates, which a signal handler must not do.
    std::array<void*, 4> warmUp{};
    ::backtrace(warmUp.data(), static_cast<int>(warmUp.size()));

    // A stack overflow leaves no stack to run the handler on; give this thread a spare one
    // unless someone (a sanitizer) already did.
    stack_t current{};
    // An alternate stack belongs to a single thread, so this one serves the thread that installs
    // the handlers.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t spare{};
        spare.ss_sp = g_altStack.data();
        spare.ss_size = g_altStack.size();
        ::sigaltstack(&spare, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_SIGINFO passes the context that holds the interrupted instruction, SA_ONSTACK uses the
    // spare stack, and SA_RESETHAND restores the default action on entry, so the same signal does
    // not start the handler twice.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // Blocks all five signals on the thread that runs the handler, so that it cannot be entered
    // again there halfway through a report.
    for (const int signalNumber : kFatalSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    // The old actions are saved only here, after the claim has succeeded, and uninstalling needs
    // them.
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        ::sigaction(kFatalSignals[i], &action, &g_fatal.previous[i]);
    }
    return true;
}

// Call only after a successful installation, since g_fatal.previous holds no saved actions before
// that. The claim is released last, so that a new owner cannot save this handler as the previous
// action.
void uninstallFatalSignalHandler() {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        ::sigaction(kFatalSignals[i], &g_fatal.previous[i], nullptr);
    }
    g_signalOwner.store(nullptr);
}

}  // namespace talvo::crash
