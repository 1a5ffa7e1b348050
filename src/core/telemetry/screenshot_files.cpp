/*
 * Creates and deletes the per-capture folders below the screenshot folder. newCapturePath() makes
 * a folder and returns the picture path in it, and removeCapture() later takes that same path to
 * find and delete the folder. Deletion is limited to paths that have the shape newCapturePath()
 * produces.
 */
#include "core/telemetry/screenshot_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <utility>

#include "core/runtime/logging.h"
#include "core/startup/paths.h"

namespace talvo {
namespace {

constexpr char kFolderPrefix[] = "capture-";

// The capture folder that `path` names the picture of, or "" when it names no capture.
QString captureFolderOf(const QString& path) {
    const QFileInfo file(path);
    const QDir folder = file.dir();
    const QString root = QFileInfo(Paths::screenshotDir()).canonicalFilePath();
    // The canonical root is empty when the screenshot folder does not exist. Comparing the
    // canonical parent makes the capture folder lie directly under the root, even when links are
    // involved.
    if (file.fileName() != QLatin1String(ScreenshotFiles::kFileName) ||
        !folder.dirName().startsWith(QLatin1String(kFolderPrefix)) || root.isEmpty() ||
        QFileInfo(folder.absolutePath()).canonicalPath() != root || file.isSymLink()) {
        return {};
    }
    return folder.absolutePath();
}

// Deletes only the picture and then the folder, which rmdir does only when it is empty. A folder
// that holds anything else stays and is logged.
void removeFolder(const QString& folder) {
    QDir dir(folder);
    QFile::remove(dir.filePath(QLatin1String(ScreenshotFiles::kFileName)));
    if (!QDir(dir.absolutePath()).rmdir(dir.absolutePath())) {
        qCWarning(lcTelemetry) << "cannot remove the screenshot folder" << dir.absolutePath();
    }
}

}  // namespace

void ScreenshotFiles::removeLeftovers() {
    const QDir root(Paths::screenshotDir());
    const QStringList left = root.entryList({QLatin1String(kFolderPrefix) + u'*'},
                                            QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : left) {
        removeFolder(root.filePath(name));
    }
}

QString ScreenshotFiles::newCapturePath() {
    static bool leftoversRemoved = false;
    // The flag is set as it is read, so the clean-up runs once per process. It has to run before
    // the new folder is made, since that folder's name would match the pattern too.
    if (!std::exchange(leftoversRemoved, true)) {
        removeLeftovers();
    }
    const QString root = Paths::screenshotDir();
    const QString folder = QDir(root).filePath(QLatin1String(kFolderPrefix) +
                                               QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!QDir().mkpath(folder)) {
        return {};
    }
    return QDir(folder).filePath(QLatin1String(kFileName));
}

void ScreenshotFiles::removeCapture(const QString& path) {
    const QString folder = captureFolderOf(path);
    if (!folder.isEmpty()) {
        removeFolder(folder);
    }
}

}  // namespace talvo
