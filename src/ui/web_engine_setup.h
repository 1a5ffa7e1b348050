#pragma once

#include <QStringList>

namespace talvo {

// The embedded web engine's process settings, made before the application object exists. The
// engine itself is loaded only with the first web view, so a player without web content never
// pays for it, at start or after.
namespace WebEngineSetup {

// Adds the engine flags the player needs to QTWEBENGINE_CHROMIUM_FLAGS (keeping those already
// given): no background traffic of the engine's own, no component updates, and `extraFlags`
// (the proxy of the process, so that pages take the same way as every other request). The engine
// refuses to start as root with its sandbox; a player run as root turns the sandbox off and says
// so. Also asks for the OpenGL scene graph with one graphics context shared by all windows, through
// which web views hand their pages to the window.
void prepareEnvironment(const QStringList& extraFlags = {});

}  // namespace WebEngineSetup
}  // namespace talvo
