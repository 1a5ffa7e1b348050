/*
 * Collects device and storage figures, hands them to one-shot calls and records accepted replies.
 * Gathering runs synchronously and its failures are turned into a log line and a false return,
 * while the reply arrives later in a callback that sets the flag and emits the signal. A rejected
 * reply leaves the flag unset, so a caller that tests it can send again.
 */
#include "core/telemetry/device_reporter.h"

#include <exception>

#include "core/backend/content_folder.h"
#include "core/backend/one_shot_call.h"
#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "platform/system_info.h"

namespace talvo {
namespace {

// Must be called inside a catch block: it rethrows the current exception to learn its type, and a
// bare throw with none active ends the process.
QString describeCurrent() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString bearerToken() {
    return CacheHelper::getString(QString::fromLatin1(prefs::kBearerToken));
}

// The call is made with the BodyOrError style, so failure arrives as the text http::kError, and
// any other reply, even an empty one, counts as accepted.
bool accepted(const QString& reply) {
    return reply != QLatin1String(http::kError);
}

}  // namespace

DeviceReporter::DeviceReporter(const SystemInfo& system, QObject* parent)
    : QObject(parent), m_system(system) {}

DeviceReport::Message DeviceReporter::gatherDeviceDetails(const SystemInfo& system,
                                                          const DisplayMetrics& display) {
    DeviceReport::Message m;
    m.appVersion = DeviceValues::appVersion();
    // Width and height first come as decimal text and are rounded below: 1280 logical pixels at a
    // ratio of 1.5 give "1920.0", then "1920". A ratio that yields a non-finite number makes
    // getDoubleToInt throw, and the whole report is dropped.
    const QString width = DeviceValues::widthPx(display);
    const QString height = DeviceValues::heightPx(display);
    m.deviceType = DeviceValues::devicesDetails();
    m.orientation = DeviceValues::orientationFun(display);
    m.physicalMemory = DeviceValues::totalPhysicalMemory(system);
    m.virtualMemory = DeviceValues::totalVirtualMemory(system);
    m.hardware = DeviceValues::hardware();
    m.osVersion = DeviceValues::osVersionFun();
    m.sdkVersion = DeviceValues::sdkVersionFun();
    m.brand = DeviceValues::deviceBrandModel(system);
    m.width = DeviceValues::getDoubleToInt(width);
    m.height = DeviceValues::getDoubleToInt(height);
    m.sizeInches = DeviceValues::getDoubleToInt(DeviceValues::sizeInches(display));
    m.deviceId = CacheHelper::getString(QString::fromLatin1(prefs::kId));
    m.bearerToken = bearerToken();
    m.baseUrl = AppConfig::shared().baseUrl;
    return m;
}

bool DeviceReporter::sendDevicesInfo(const DisplayMetrics& display) {
    DeviceReport::Message message;
    try {
        message = gatherDeviceDetails(m_system, display);
    } catch (...) {
        qCWarning(lcTelemetry) << "device report not sent:" << describeCurrent();
        return false;
    }
    // Only gathering is inside the try block. Returning true means the call was started; whether
    // the report was accepted is known when the callback runs.
    OneShotCall::send(QStringLiteral("device-report"), this, DeviceReport::request(message),
                      OneShotCall::ReplyStyle::BodyOrError, [this](const QString& reply) {
                          const bool ok = accepted(reply);
                          if (ok) {
                              m_deviceInfoStatus = true;
                          }
                          emit deviceReportAnswered(ok);
                      });
    return true;
}

bool DeviceReporter::storageStatPatch() {
    try {
        // The folder is ensured first, because both the size measurement and the disk space query
        // take its path.
        const QString folder = ContentFolder::ensure();
        const QString used = StorageReport::_getDirectorySize(folder);
        const auto space = m_system.diskSpace(folder);
        // Without the drive's figures nothing is sent, even though the used size is already known.
        if (!space) {
            qCWarning(lcTelemetry)
                << "storage report not sent: the disk space of" << folder << "is unknown";
            return false;
        }
        patchStorageInfo(QString::number(space->freeBytes), QString::number(space->totalBytes),
                         used);
        return true;
    } catch (...) {
        qCWarning(lcTelemetry).noquote() << "An error occurred: " + describeCurrent();
        return false;
    }
}

void DeviceReporter::patchStorageInfo(const QString& free, const QString& total,
                                      const QString& used) {
    // The initializer is positional and follows the order of StorageReport::Message: used, total,
    // free. The parameters come as free, total, used, and as all are QString a swap would still
    // compile.
    const StorageReport::Message message{used, total, free, bearerToken(),
                                         AppConfig::shared().baseUrl};
    OneShotCall::send(QStringLiteral("storage-report"), this, StorageReport::request(message),
                      OneShotCall::ReplyStyle::BodyOrError, [this](const QString& reply) {
                          const bool ok = accepted(reply);
                          if (ok) {
                              m_storageStatInfoStatus = true;
                          }
                          emit storageReportAnswered(ok);
                      });
}

}  // namespace talvo
