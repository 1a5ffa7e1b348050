#pragma once

#include <QObject>
#include <QString>

#include "core/telemetry/device_report.h"
#include "core/telemetry/device_values.h"
#include "core/telemetry/storage_report.h"

namespace talvo {

class SystemInfo;

// The controller's part of the device and storage reports: gathers the values on the main thread
// and sends each report from a one-shot worker. The two flags remember, for the life of the
// controller, that a report was accepted (status 200); they only ever become true. Neither
// operation throws: a report that cannot be gathered is simply not sent, and the controller's
// start sequence goes on.
class DeviceReporter : public QObject {
    Q_OBJECT

  public:
    explicit DeviceReporter(const SystemInfo& system, QObject* parent = nullptr);

    // Gathers the device details and starts the device worker. False when nothing was sent (a
    // value could not be gathered or read as a number).
    bool sendDevicesInfo(const DisplayMetrics& display);
    // Measures the content folder and the space of its drive and starts the storage worker.
    // False when nothing was sent ("An error occurred: " and the reason are logged).
    bool storageStatPatch();
    // Starts the storage worker with these figures (decimal texts).
    void patchStorageInfo(const QString& free, const QString& total, const QString& used);

    // The device report's message from the system, the display and the settings. Throws when a
    // value cannot be gathered.
    static DeviceReport::Message gatherDeviceDetails(const SystemInfo& system,
                                                     const DisplayMetrics& display);

    bool deviceInfoStatus() const { return m_deviceInfoStatus; }
    bool storageStatInfoStatus() const { return m_storageStatInfoStatus; }

  signals:
    // A report's worker answered; `accepted` unless its reply was "error".
    void deviceReportAnswered(bool accepted);
    void storageReportAnswered(bool accepted);

  private:
    const SystemInfo& m_system;
    bool m_deviceInfoStatus = false;
    bool m_storageStatInfoStatus = false;
};

}  // namespace talvo
