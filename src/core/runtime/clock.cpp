/*
 * Supplies local wall time from Qt and monotonic milliseconds from std::chrono's steady clock,
 * through one shared instance built on first use.
 */
#include "core/runtime/clock.h"

#include <chrono>

namespace talvo {

QDateTime SystemClock::now() const {
    return QDateTime::currentDateTime();
}

std::int64_t SystemClock::monotonicMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace talvo
