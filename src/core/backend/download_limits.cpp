/*
 * Holds the download limits of the whole process behind a mutex and works out whether a number of
 * bytes still fits on a disk. `current` hands out a copy, so a later `set` does not alter limits a
 * caller already took, and the disk query runs without the lock.
 */
#include "core/backend/download_limits.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStorageInfo>
#include <algorithm>
#include <utility>

namespace talvo {
namespace {

struct Current {
    QMutex mutex;
    DownloadLimits limits;
};

Current& state() {
    static Current instance;
    return instance;
}

std::optional<DownloadLimits::DiskSpace> systemDiskSpace(const QString& path) {
    // The nearest folder that exists: the file, or even its folder, may not be there yet.
    QFileInfo at(path);
    // The climb also ends where a path is its own parent, so it stops even when nothing on the way
    // exists.
    while (!at.exists() && !at.isRoot() && at.absolutePath() != at.absoluteFilePath()) {
        at = QFileInfo(at.absolutePath());
    }
    const QStorageInfo storage(at.absoluteFilePath());
    if (!storage.isValid() || !storage.isReady()) {
        return std::nullopt;
    }
    return DownloadLimits::DiskSpace{storage.bytesAvailable(), storage.bytesTotal()};
}

}  // namespace

DownloadLimits DownloadLimits::current() {
    Current& c = state();
    QMutexLocker lock(&c.mutex);
    return c.limits;
}

void DownloadLimits::set(DownloadLimits limits) {
    Current& c = state();
    QMutexLocker lock(&c.mutex);
    c.limits = std::move(limits);
}

qint64 DownloadLimits::reserveOf(const DiskSpace& space) const {
    if (reserveBytes) {
        return std::max<qint64>(*reserveBytes, 0);
    }
    // A disk of 2,000,000,000 bytes keeps 100,000,000; from about 10.5 GB up the cap of
    // 524,288,000 applies. Dividing first keeps the product small.
    return std::min(space.totalBytes / 100 * kDefaultReservePercent, kDefaultReserveCapBytes);
}

QString DownloadLimits::lackOfRoom(const QString& path, qint64 bytes) const {
    const std::optional<DiskSpace> space = diskSpace ? diskSpace(path) : systemDiskSpace(path);
    if (!space || bytes < 0) {
        return QString();
    }
    const qint64 reserve = reserveOf(*space);
    // Landing exactly on the reserve still counts as room.
    if (space->availableBytes - bytes >= reserve) {
        return QString();
    }
    return QStringLiteral("not enough free space for %1 bytes: %2 bytes free, %3 kept in reserve")
        .arg(bytes)
        .arg(space->availableBytes)
        .arg(reserve);
}

}  // namespace talvo
