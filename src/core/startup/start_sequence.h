#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "core/startup/player_config.h"

namespace talvo {

class CrashReporter;

// Steps 3 to 7 of start-up, in order, each after the one before: the settings store, the HTTPS
// trust, the configuration, the local database, then crash reporting, which hands over to
// `appRunner` (the user interface). A failing step ends the sequence there: the error is reported
// through the error guard, `appRunner` is not called, and the window stays as it is.
class StartSequence {
  public:
    StartSequence();
    ~StartSequence();
    StartSequence(const StartSequence&) = delete;
    StartSequence& operator=(const StartSequence&) = delete;

    // Returns whether every step succeeded (and `appRunner` ran).
    bool run(const PlayerConfig& config, const std::function<void()>& appRunner);

    // The step that failed ("" when none did) and its error.
    const QString& failedStep() const { return m_failedStep; }
    const QString& error() const { return m_error; }

    CrashReporter* crashReporter() const { return m_crashReporter.get(); }

  private:
    std::unique_ptr<CrashReporter> m_crashReporter;
    QString m_failedStep;
    QString m_error;
};

}  // namespace talvo
