#include "core/telemetry/storage_report.h"

#include <QDir>
#include <QFileInfo>

#include "core/telemetry/report_request.h"

namespace talvo {

nlohmann::ordered_json StorageReport::body(const Message& m) {
    nlohmann::ordered_json json;
    json["device_used_storage"] = m.used.toStdString();
    json["device_total_storage"] = m.total.toStdString();
    json["device_available_storage"] = m.free.toStdString();
    return json;
}

http::Request StorageReport::request(const Message& message) {
    return reportRequest(message.baseUrl, kPath, message.bearerToken, body(message));
}

QString StorageReport::_getDirectorySize(const QString& path) {
    const QDir folder(path);
    if (!folder.exists()) {
        return QStringLiteral("0");
    }
    quint64 total = 0;
    const QFileInfoList entries =
        folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (!entry.isFile()) {
            continue;
        }
        // The length as listed: a file that goes away meanwhile (a content file deleted or
        // replaced) must not fail the whole report.
        total += static_cast<quint64>(entry.size());
    }
    return QString::number(total);
}

}  // namespace talvo
