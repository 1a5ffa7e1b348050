#pragma once

#include <QString>

namespace talvo {

// Where local state lives. The data folder plays the role of the user's documents folder:
// databases/, BackImage/ and ScreenShot/ lie directly in it.
class Paths {
  public:
    // Fixes the data folder for the process (created if missing). Empty: the platform default.
    static void setDataDir(const QString& dir);
    static QString defaultDataDir();  // $XDG_DATA_HOME/talvo-player on Linux
    // A data folder for the calling thread only (a simulated player of a fleet, one per thread);
    // other threads keep the process's.
    static void setDataDirForThisThread(const QString& dir);

    static QString dataDir();
    static QString databasesDir();   // <data>/databases
    static QString contentDir();     // <data>/DigitalSignage
    static QString backImageDir();   // <data>/BackImage
    static QString screenshotDir();  // <data>/ScreenShot
    static QString identityFile();   // <data>/Talva/keyStore/xml/keepme.xml
    static QString updateDir();      // <data>/signage
    static QString crashDir();       // <data>/crashes
    static QString settingsFile();   // <data>/settings.json
    static QString keyDir();         // <data>/keys (owner-only)
};

}  // namespace talvo
