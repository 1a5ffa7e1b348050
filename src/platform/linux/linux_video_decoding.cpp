#include <QFile>

#include "platform/video_decoding.h"

namespace talvo {

QStringList loadedLibraries() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList paths;
    // "address perms offset dev inode path": the path is the last field, when there is one.
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0 || !line.contains(".so")) {
            continue;
        }
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (paths.isEmpty() || paths.constLast() != path) {
            paths.append(path);
        }
    }
    return paths;
}

void disableHardwareVideoDecoding() {
    // libva and libvdpau load the driver these name for each new device; CUDA sees no device.
    qputenv("LIBVA_DRIVER_NAME", "talvo-software-only");
    qputenv("VDPAU_DRIVER", "talvo-software-only");
    qputenv("CUDA_VISIBLE_DEVICES", "-1");
}

}  // namespace talvo
