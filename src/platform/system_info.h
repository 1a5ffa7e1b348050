#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace talvo {

// Total and free space of the file system that holds a path, in bytes.
struct DiskSpace {
    quint64 totalBytes = 0;
    quint64 freeBytes = 0;  // what this user can still write
};

// What the operating system says about the machine the player runs on. Display size and pixel
// ratio are not here: they belong to the user interface, which hands them to whoever needs them.
class SystemInfo {
  public:
    virtual ~SystemInfo() = default;

    // Installed physical memory in bytes; nothing when the system does not say.
    virtual std::optional<quint64> totalPhysicalMemory() const = 0;
    // Memory that programs can commit (physical memory plus swap or page file) in bytes.
    virtual std::optional<quint64> totalVirtualMemory() const = 0;
    // The machine's product name ("" when unknown).
    virtual QString productName() const = 0;
    // Space of the file system that holds `path` (which must exist); nothing when unknown.
    virtual std::optional<DiskSpace> diskSpace(const QString& path) const = 0;
};

// The implementation for this operating system.
std::unique_ptr<SystemInfo> makeSystemInfo();

}  // namespace talvo
