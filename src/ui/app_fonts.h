#pragma once

#include <QStringList>

namespace talvo {

// The fonts the screens ask for by name. "Montserrat" is built in when the build found it; the
// screens fall back to the system's fonts (DejaVu Sans for Arabic) when it is absent.
class AppFonts {
  public:
    AppFonts() = delete;

    // Registers the built-in font files; gives the families that were added.
    static QStringList load();
};

}  // namespace talvo
