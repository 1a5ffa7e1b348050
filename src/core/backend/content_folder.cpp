#include "core/backend/content_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "core/runtime/logging.h"
#include "core/startup/paths.h"

namespace talvo {

QString ContentFolder::path() {
    return Paths::contentDir() + QLatin1Char('/');
}

QString ContentFolder::localPath(const QString& fileName) {
    return path() + fileName;
}

QString ContentFolder::ensure() {
    const QString folder = Paths::contentDir();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw std::runtime_error("cannot create the content folder " + folder.toStdString());
    }
    return path();
}

int ContentFolder::clear() {
    QDir folder(Paths::contentDir());
    if (!folder.exists()) {
        return 0;
    }
    int failures = 0;
    const QFileInfoList entries = folder.entryInfoList(
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!QFile::remove(entry.absoluteFilePath())) {
            ++failures;
            qCWarning(lcBackend) << "could not delete" << entry.absoluteFilePath();
        }
    }
    return failures;
}

}  // namespace talvo
