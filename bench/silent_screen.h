#pragma once

#include <QString>
#include <functional>

#include "core/playback/content_display_view_model.h"

// Screen operations that draw nothing, for benchmarks of the controller without a screen: a
// screenshot request answers "error".
inline talvo::ScreenOperations silentScreen() {
    talvo::ScreenOperations screen;
    screen.finishSchedule = [] {};
    screen.getInternetStatus = [] {};
    screen.getUpdateContentList = [](const QString&) {};
    screen.goToSplash = [] {};
    screen.startContentCycle = [](const QString&) {};
    screen.takeScreenShot = [](std::function<void(const QString&)> done) { done("error"); };
    return screen;
}
