#include "core/update/ota_helper.h"

#include <QProcess>
#include <utility>

#include "core/runtime/logging.h"

namespace talvo {

OTAHelper::OTAHelper(QStringList installerCommand) : m_command(std::move(installerCommand)) {}

bool OTAHelper::installOTA(const QString& path) const {
    QString error;
    if (!invokeMethod(QString::fromLatin1(kInstallMethod), {{QStringLiteral("path"), path}},
                      &error)) {
        qCWarning(lcUpdate).noquote() << "Error installing update: " + error;
        return false;
    }
    return true;
}

bool OTAHelper::invokeMethod(const QString& method, const QVariantMap& arguments,
                             QString* error) const {
    const auto failWith = [error](const QString& reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    if (method != QLatin1String(kInstallMethod)) {
        return failWith(QStringLiteral("method %1 is not implemented on channel %2")
                            .arg(method, QLatin1String(kChannel)));
    }
    const QString path = arguments.value(QStringLiteral("path")).toString();
    if (path.isEmpty()) {
        return failWith(QStringLiteral("no package path given"));
    }
    if (m_command.isEmpty() || m_command.first().isEmpty()) {
        return failWith(QStringLiteral("no installer command is configured"));
    }
    QStringList args = m_command.mid(1);
    args.append(path);
    qint64 pid = 0;
    if (!QProcess::startDetached(m_command.first(), args, QString(), &pid)) {
        return failWith(
            QStringLiteral("the installer %1 could not be started").arg(m_command.first()));
    }
    m_lastPid = pid;
    qCInfo(lcUpdate) << "installer started for" << path << "as process" << pid;
    return true;
}

}  // namespace talvo
