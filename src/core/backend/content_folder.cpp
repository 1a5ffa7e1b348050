/*
 * Keeps one flat folder of downloaded files and a partial folder beside it, and decides which of
 * their files may be deleted. Both `clear` and `sweep` list the two folders through `filesIn` and
 * delete through `removeEntry`, which logs a failure and lets the loop go on. `removeFile` takes a
 * path from its caller, so it asks `contains` first. Holders enter their file names in a registry
 * shared by the process; `sweep` does not read it, so its caller has to merge `heldNames` into
 * `keep`.
 */
#include "core/backend/content_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <stdexcept>

#include "core/backend/file_transfer.h"
#include "core/runtime/logging.h"
#include "core/startup/paths.h"

namespace talvo {
namespace {

// Keyed by the holder's address, so an entry must be gone before that address can be reused; the
// destructor of `ContentFilesInUse` sees to it. There is no lock.
QHash<const ContentFilesInUse*, QSet<QString>>& holders() {
    static QHash<const ContentFilesInUse*, QSet<QString>> registry;
    return registry;
}

// Files directly in `folder`, links (also broken ones) included, sub-folders left out.
QFileInfoList filesIn(const QString& folder) {
    // Qt lists broken links only with `System`; without it they would outlast every sweep.
    return QDir(folder).entryInfoList(
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool removeEntry(const QFileInfo& entry) {
    if (QFile::remove(entry.absoluteFilePath())) {
        return true;
    }
    qCWarning(lcBackend) << "could not delete" << entry.absoluteFilePath();
    return false;
}

}  // namespace

QString ContentFolder::path() {
    return Paths::contentDir() + QLatin1Char('/');
}

QString ContentFolder::localPath(const QString& fileName) {
    return path() + fileName;
}

QString ContentFolder::partialPath() {
    return FileTransfer::partFolder(Paths::contentDir()) + QLatin1Char('/');
}

QString ContentFolder::ensure() {
    const QString folder = Paths::contentDir();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw std::runtime_error("cannot create the content folder " + folder.toStdString());
    }
    return path();
}

int ContentFolder::clear() {
    int failures = 0;
    for (const QFileInfo& entry : filesIn(Paths::contentDir())) {
        failures += removeEntry(entry) ? 0 : 1;
    }
    for (const QFileInfo& entry : filesIn(partialPath())) {
        // A partial file bears the name of its finished file, so the content path tells whether a
        // transfer still writes it.
        if (!FileTransfer::isBusy(localPath(entry.fileName()))) {
            failures += removeEntry(entry) ? 0 : 1;
        }
    }
    return failures;
}

bool ContentFolder::contains(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    const QFileInfo entry(path);
    const QString name = entry.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    // Only the parent is resolved, not the entry: `<folder>/../a.mp4` resolves to the folder above
    // and fails, while a link lying in the folder passes. A missing folder resolves to an empty
    // path, which must not match another empty one.
    const QString folder = QFileInfo(Paths::contentDir()).canonicalFilePath();
    return !folder.isEmpty() && QFileInfo(entry.absolutePath()).canonicalFilePath() == folder;
}

bool ContentFolder::removeFile(const QString& path) {
    if (!contains(path)) {
        qCWarning(lcBackend).noquote()
            << "not deleting" << path << ": it is not a file of the content folder";
        return false;
    }
    const QFileInfo entry(path);
    // `isFile` follows links, so a broken link needs `isSymLink` to be deletable.
    if (!entry.isSymLink() && !entry.isFile()) {
        return false;  // gone already, or a folder
    }
    return removeEntry(entry);
}

QSet<QString> ContentFolder::fileNamesOf(const QStringList& references) {
    QSet<QString> names;
    for (const QString& reference : references) {
        // A bare name is taken without looking at the disk. A web address contains a slash and
        // drops out in `contains`.
        if (!reference.contains(u'/') && !reference.contains(u'\\')) {
            names.insert(reference);
        } else if (contains(reference)) {
            names.insert(QFileInfo(reference).fileName());
        }
    }
    return names;
}

int ContentFolder::sweep(const QSet<QString>& keep) {
    int deleted = 0;
    for (const QFileInfo& entry : filesIn(Paths::contentDir())) {
        if (!keep.contains(entry.fileName()) && removeEntry(entry)) {
            ++deleted;
        }
    }
    // Partial files of downloads under way belong to them; the others were left by a crash.
    for (const QFileInfo& entry : filesIn(partialPath())) {
        if (!FileTransfer::isBusy(localPath(entry.fileName())) && removeEntry(entry)) {
            ++deleted;
        }
    }
    return deleted;
}

ContentFilesInUse::~ContentFilesInUse() {
    release();
}

void ContentFilesInUse::hold(const QStringList& paths) {
    QSet<QString> names;
    for (const QString& path : paths) {
        if (ContentFolder::contains(path)) {
            names.insert(QFileInfo(path).fileName());
        }
    }
    if (names.isEmpty()) {
        release();
    } else {
        holders().insert(this, names);
    }
}

void ContentFilesInUse::release() {
    holders().remove(this);
}

QSet<QString> ContentFilesInUse::heldNames() {
    QSet<QString> names;
    for (const QSet<QString>& held : std::as_const(holders())) {
        names.unite(held);
    }
    return names;
}

}  // namespace talvo
