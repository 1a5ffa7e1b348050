#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "core/runtime/clock.h"

namespace talvo {

// Turns the progress reports of one transfer into the overlay's progress and speed texts. The
// speed is measured over the interval since the previous report, on the monotonic clock.
class TransferMeter {
  public:
    struct Texts {
        std::optional<QString> progress;  // "Progress: 12.50%", when the total is known
        std::optional<QString> speed;     // "Speed: 1.20 MB/s", when time has passed
    };

    explicit TransferMeter(const Clock& clock);

    // Starts a new transfer: the last sample is now, with 0 bytes received.
    void start();
    // One progress report; `total` is -1 when unknown (then nothing changes).
    Texts report(qint64 received, qint64 total);

    // "12.50%" style progress for received of total, two decimals.
    static QString progressText(qint64 received, qint64 total);
    // A rate in bytes per second: two decimals and "B/s" below 1024, "KB/s" below 1048576,
    // "MB/s" above.
    static QString speedText(double bytesPerSecond);

  private:
    const Clock& m_clock;
    std::int64_t m_lastSampleMs = 0;
    qint64 m_lastReceived = 0;
};

}  // namespace talvo
