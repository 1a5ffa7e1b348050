#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace talvo {

// The folder that holds every downloaded content file: "DigitalSignage" in the data folder. Every
// part of the player builds a local path with localPath(), so local paths compare equal as text.
//
// Content changes, ingestion and housekeeping delete files only through removeFile() and sweep(),
// which touch nothing outside this folder: a stored path that names another file (a web item's
// address, a path with "..", a link out of the folder) is never deleted.
class ContentFolder {
  public:
    ContentFolder() = delete;

    // The folder's path with a trailing "/".
    static QString path();
    // path() + fileName.
    static QString localPath(const QString& fileName);
    // The folder beside it where downloads are written until they are whole.
    static QString partialPath();
    // Creates the folder with its parents when missing and gives path(). Throws
    // std::runtime_error with the reason when it cannot be made.
    static QString ensure();
    // Deletes every file directly in the folder (sub-folders stay), one at a time, for the device
    // wipe, so a previous owner's media does not stay on disk; also partial files of downloads
    // that are not under way. Gives the number of files that could not be deleted.
    static int clear();

    // Whether `path` names an entry directly in the content folder, the links and ".." of its
    // folder resolved (the entry itself may be a link: deleting it removes only the link).
    static bool contains(const QString& path);
    // Deletes the file at `path` if it lies directly in the content folder; anything else is left
    // alone with a warning. True when a file was deleted.
    static bool removeFile(const QString& path);
    // The names of content files among stored references (file names, and local paths that lie
    // in the content folder).
    static QSet<QString> fileNamesOf(const QStringList& references);
    // Deletes every file of the folder whose name is not in `keep`, and every partial file whose
    // download is not under way. Gives the number of files deleted.
    static int sweep(const QSet<QString>& keep);
};

// The content files a partition shows or is about to show, which the sweep leaves in place even
// when no stored row names them any more (the timetable changed while they play). Each holder
// names its files; release() or destroying it lets them go. Main thread only.
class ContentFilesInUse {
  public:
    ContentFilesInUse() = default;
    ~ContentFilesInUse();
    ContentFilesInUse(const ContentFilesInUse&) = delete;
    ContentFilesInUse& operator=(const ContentFilesInUse&) = delete;

    // Holds these files (local paths; those outside the content folder are ignored), instead of
    // the ones held before.
    void hold(const QStringList& paths);
    void release();

    // The names of every file held by any holder.
    static QSet<QString> heldNames();
};

}  // namespace talvo
