#pragma once

#include <QDateTime>
#include <cstdint>

namespace talvo {

// The wall clock and a monotonic clock, injected so that schedules can run in virtual time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock now, in the local time zone.
    virtual QDateTime now() const = 0;
    // Milliseconds on a clock that never jumps; only differences are meaningful.
    virtual std::int64_t monotonicMs() const = 0;
};

class SystemClock final : public Clock {
  public:
    QDateTime now() const override;
    std::int64_t monotonicMs() const override;
};

// The one system clock of the process, for objects that were given no clock of their own.
const Clock& systemClock();

}  // namespace talvo
