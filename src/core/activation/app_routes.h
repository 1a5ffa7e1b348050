#pragma once

#include <QStringList>

namespace talvo {

// The player's three routes. The player moves between them only by its own decisions, and each
// move leaves the new screen alone on the stack.
class AppRoutes {
  public:
    AppRoutes() = delete;

    static constexpr char kSplash[] = "SPLASH";
    static constexpr char kUuidValidation[] = "UUID_VALIDATION";
    static constexpr char kVideoPlayer[] = "VIDEO_PLAYER";
    static constexpr char kInitialRoute[] = "SPLASH";

    // The route names, in the order of the table.
    static QStringList appRoutes() {
        return {QLatin1String(kSplash), QLatin1String(kUuidValidation),
                QLatin1String(kVideoPlayer)};
    }
};

}  // namespace talvo
