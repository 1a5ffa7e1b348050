#pragma once

#include <QString>

#include "platform/system_info.h"

namespace talvo {

// Linux: memory from /proc/meminfo (MemTotal; MemTotal + SwapTotal as the virtual total), the
// product name from the firmware's DMI table (the OS's pretty name when the machine has none, as
// in containers), disk space from statvfs through QStorageInfo.
class LinuxSystemInfo final : public SystemInfo {
  public:
    // The file locations can be moved for tests.
    explicit LinuxSystemInfo(QString meminfoFile = QStringLiteral("/proc/meminfo"),
                             QString dmiDir = QStringLiteral("/sys/class/dmi/id"));

    std::optional<quint64> totalPhysicalMemory() const override;
    std::optional<quint64> totalVirtualMemory() const override;
    QString productName() const override;
    std::optional<DiskSpace> diskSpace(const QString& path) const override;

    // The value of one "Key:   123 kB" line of meminfo text, in bytes.
    static std::optional<quint64> meminfoValue(const QByteArray& meminfo, const QByteArray& key);

  private:
    QByteArray readMeminfo() const;

    QString m_meminfoFile;
    QString m_dmiDir;
};

}  // namespace talvo
