/*
 * Answers questions about memory, product name and disk space from system files and Qt. Both
 * memory totals read the meminfo text afresh on each call and pass it through meminfoValue(). A
 * value that can't be determined comes back as nullopt, except the product name, which falls back
 * to the system's own name.
 */
#include "platform/linux/linux_system_info.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QSysInfo>
#include <utility>

namespace talvo {

LinuxSystemInfo::LinuxSystemInfo(QString meminfoFile, QString dmiDir)
    : m_meminfoFile(std::move(meminfoFile)), m_dmiDir(std::move(dmiDir)) {}

QByteArray LinuxSystemInfo::readMeminfo() const {
    QFile file(m_meminfoFile);
    // /proc files report size 0: read until the end instead of trusting the size.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// The first line whose whole name equals the key decides, even if its value is unreadable.
// "MemTotal:   2048 kB" becomes the parts "2048" and "kB" and gives 2097152. A number without a
// unit is returned as it stands; a unit other than kB gives nullopt.
std::optional<quint64> LinuxSystemInfo::meminfoValue(const QByteArray& meminfo,
                                                     const QByteArray& key) {
    for (const QByteArray& line : meminfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed() != key) {
            continue;
        }
        const QList<QByteArray> parts = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        const quint64 value = parts.value(0).toULongLong(&ok);
        if (!ok) {
            return std::nullopt;
        }
        const QByteArray unit = parts.value(1).toLower();
        if (unit.isEmpty()) {
            return value;
        }
        if (unit == "kb") {
            return value * 1024;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<quint64> LinuxSystemInfo::totalPhysicalMemory() const {
    return meminfoValue(readMeminfo(), "MemTotal");
}

std::optional<quint64> LinuxSystemInfo::totalVirtualMemory() const {
    // Read once, so that both figures come from the same text.
    const QByteArray meminfo = readMeminfo();
    const auto ram = meminfoValue(meminfo, "MemTotal");
    if (!ram) {
        return std::nullopt;
    }
    // A missing or unreadable swap line counts as no swap, but without the RAM figure there is no
    // total.
    return *ram + meminfoValue(meminfo, "SwapTotal").value_or(0);
}

QString LinuxSystemInfo::productName() const {
    QFile file(QDir(m_dmiDir).filePath(QStringLiteral("product_name")));
    if (file.open(QIODevice::ReadOnly)) {
        const QString name = QString::fromUtf8(file.readAll()).trimmed();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return QSysInfo::prettyProductName();
}

std::optional<DiskSpace> LinuxSystemInfo::diskSpace(const QString& path) const {
    QStorageInfo storage(path);
    // QStorageInfo reports unknown sizes as -1, which the casts below would turn into enormous
    // numbers.
    if (!storage.isValid() || !storage.isReady() || storage.bytesTotal() < 0 ||
        storage.bytesAvailable() < 0) {
        return std::nullopt;
    }
    return DiskSpace{static_cast<quint64>(storage.bytesTotal()),
                     static_cast<quint64>(storage.bytesAvailable())};
}

std::unique_ptr<SystemInfo> makeSystemInfo() {
    return std::make_unique<LinuxSystemInfo>();
}

}  // namespace talvo
