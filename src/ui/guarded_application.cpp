/*
 * Runs Qt's event delivery under the error guard; an event whose handler throws counts as not
 * handled.
 */
#include "ui/guarded_application.h"

#include "core/runtime/error_guard.h"

namespace talvo {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    ErrorGuard::run("event loop", [&] { handled = QGuiApplication::notify(receiver, event); });
    return handled;
}

}  // namespace talvo
