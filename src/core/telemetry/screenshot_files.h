#pragma once

#include <QString>

namespace talvo {

// Where screenshots are written. Each capture gets a folder of its own under the screenshot
// folder ("<data>/ScreenShot/capture-<id>/screenshot.png", the file name the upload carries), so
// that two captures never share a file and an upload always sends its own, whole picture. A capture
// is removed once its upload has ended.
class ScreenshotFiles {
  public:
    static constexpr char kFileName[] = "screenshot.png";

    // Makes the folder of a new capture and gives the path to write it to; "" when the folder
    // cannot be made. The first call of a process removes the leftovers first.
    static QString newCapturePath();

    // Removes the captures that an earlier run left behind (an upload cut short by a stop); no
    // upload of this process may be under way.
    static void removeLeftovers();

    // Removes a capture made by newCapturePath(), its file and its folder. Any other path (the
    // text "error" of a failed capture, a file elsewhere) is left alone.
    static void removeCapture(const QString& path);
};

}  // namespace talvo
