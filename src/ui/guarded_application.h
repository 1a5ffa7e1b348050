#pragma once

#include <QGuiApplication>

namespace talvo {

// The application object: every event it delivers (timers, queued calls, input, network replies)
// runs under the error guard, so an exception ends that event's handler only.
class GuardedApplication final : public QGuiApplication {
  public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace talvo
