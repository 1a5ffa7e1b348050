/*
 * Turns byte counts and monotonic clock readings into display texts. start() sets the baseline and
 * report() measures against it, then moves it forward, so start() has to run before each transfer
 * or the first speed would mix in the previous transfer's bytes and time.
 */
#include "core/backend/transfer_meter.h"

namespace talvo {

TransferMeter::TransferMeter(const Clock& clock) : m_clock(clock) {}

void TransferMeter::start() {
    m_lastSampleMs = m_clock.monotonicMs();
    m_lastReceived = 0;
}

TransferMeter::Texts TransferMeter::report(qint64 received, qint64 total) {
    Texts texts;
    if (total < 0) {
        return texts;
    }
    texts.progress = progressText(received, total);
    const std::int64_t now = m_clock.monotonicMs();
    // No time has passed, so a rate would divide by zero. The baseline stays put and the skipped
    // bytes count towards the next speed: 2048 bytes after 500 ms give 4096 B/s, shown as "4.00
    // KB/s".
    if (now <= m_lastSampleMs) {
        return texts;
    }
    const double rate = static_cast<double>(received - m_lastReceived) /
                        static_cast<double>(now - m_lastSampleMs) * 1000.0;
    texts.speed = QStringLiteral("Speed: ") + speedText(rate);
    m_lastReceived = received;
    m_lastSampleMs = now;
    return texts;
}

QString TransferMeter::progressText(qint64 received, qint64 total) {
    // A zero total reads as the infinite or undefined quotient it is, not as a crash.
    const double percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
    return QStringLiteral("Progress: ") + QString::number(percent, 'f', 2) + QStringLiteral("%");
}

QString TransferMeter::speedText(double bytesPerSecond) {
    if (bytesPerSecond < 1024.0) {
        return QString::number(bytesPerSecond, 'f', 2) + QStringLiteral(" B/s");
    }
    if (bytesPerSecond < 1048576.0) {
        return QString::number(bytesPerSecond / 1024.0, 'f', 2) + QStringLiteral(" KB/s");
    }
    return QString::number(bytesPerSecond / 1048576.0, 'f', 2) + QStringLiteral(" MB/s");
}

}  // namespace talvo
