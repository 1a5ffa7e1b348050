#pragma once

#include <QString>

namespace talvo {

// The folder that holds every downloaded content file: "DigitalSignage" in the data folder. Every
// part of the player builds a local path with localPath(), so local paths compare equal as text.
class ContentFolder {
  public:
    ContentFolder() = delete;

    // The folder's path with a trailing "/".
    static QString path();
    // path() + fileName.
    static QString localPath(const QString& fileName);
    // Creates the folder with its parents when missing and gives path(). Throws
    // std::runtime_error with the reason when it cannot be made.
    static QString ensure();
    // Deletes every file directly in the folder (sub-folders stay), one at a time, for the device
    // wipe, so a previous owner's media does not stay on disk. Gives the number of files that
    // could not be deleted.
    static int clear();
};

}  // namespace talvo
