#pragma once

namespace talvo {

// The embedded web engine's process settings, made before the application object exists.
namespace WebEngineSetup {

// Adds the engine flags the player needs to QTWEBENGINE_CHROMIUM_FLAGS (keeping those already
// given): no background traffic of the engine's own and no component updates. The engine refuses
// to start as root with its sandbox; a player run as root turns the sandbox off and says so.
void prepareEnvironment();

}  // namespace WebEngineSetup
}  // namespace talvo
