#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace talvo {

// The bounds every file download of the player keeps to (content, background image, update
// package), set once at start-up from the configuration and read by FileTransfer:
// - a body never grows past its announced length, nor, without one, past `maxUnannouncedBytes`;
// - a download never leaves less than the reserve free on the file system that holds it: a file
//   whose expected or announced length does not fit is not fetched, and a body of unknown length
//   is cut when the free space falls to the reserve;
// - a transfer whose average rate over `rateWindowMs` stays under `minRateBytesPerSecond` is cut,
//   so a trickling server does not hold the downloads behind it.
struct DownloadLimits {
    struct DiskSpace {
        qint64 availableBytes = 0;
        qint64 totalBytes = 0;
    };

    static constexpr qint64 kDefaultMaxUnannouncedBytes = qint64(4) << 30;  // 4 GiB
    static constexpr qint64 kDefaultReserveCapBytes = qint64(500) << 20;    // 500 MiB
    static constexpr int kDefaultReservePercent = 5;

    // Bytes kept free; absent: 5 % of the file system, at most 500 MiB.
    std::optional<qint64> reserveBytes;
    qint64 maxUnannouncedBytes = kDefaultMaxUnannouncedBytes;
    qint64 minRateBytesPerSecond = 4096;
    int rateWindowMs = 120'000;
    // The space of the file system holding `path` (which may not exist yet; its nearest existing
    // parent counts). Empty: the system's figure. Called on download threads.
    std::function<std::optional<DiskSpace>(const QString& path)> diskSpace;

    // The limits in force (a copy).
    static DownloadLimits current();
    static void set(DownloadLimits limits);

    // The reserve on a file system of this size.
    qint64 reserveOf(const DiskSpace& space) const;
    // "" when `bytes` more can be written under `path` with the reserve left free, else why not
    // (naming the figures). An unknown figure counts as room.
    QString lackOfRoom(const QString& path, qint64 bytes) const;
};

}  // namespace talvo
