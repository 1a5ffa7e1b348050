#include "core/runtime/timer_factory.h"

#include <QTimer>

#include "core/runtime/error_guard.h"

namespace talvo {
namespace {

class QtTimer final : public Timer {
  public:
    QtTimer(std::chrono::milliseconds delay, bool repeat, std::function<void()> action)
        : m_action(std::move(action)) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(!repeat);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // Copy first: the action may destroy this timer.
            auto copy = m_action;
            ErrorGuard::run("timer", copy);
        });
        m_timer.start(std::max<std::chrono::milliseconds>(delay, std::chrono::milliseconds(0)));
    }
    void cancel() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

  private:
    QTimer m_timer;
    std::function<void()> m_action;
};

}  // namespace

TimerPtr QtTimerFactory::singleShot(std::chrono::milliseconds delay, std::function<void()> action) {
    return std::make_unique<QtTimer>(delay, false, std::move(action));
}

TimerPtr QtTimerFactory::periodic(std::chrono::milliseconds interval,
                                  std::function<void()> action) {
    return std::make_unique<QtTimer>(interval, true, std::move(action));
}

}  // namespace talvo
