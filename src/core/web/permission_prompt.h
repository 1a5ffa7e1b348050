#pragma once

#include <QString>
#include <chrono>
#include <functional>

#include "core/runtime/timer_factory.h"

namespace talvo {

enum class PermissionAnswer { Allow, Deny, None };

// The dialog shown when a widget page asks for a permission (location, say). Nobody may be at
// the screen, so after 30 seconds without an answer it closes by itself and denies. It answers
// exactly once; the view closes the dialog when the answer is given.
class PermissionPrompt {
  public:
    static constexpr std::chrono::seconds kTimeout{30};
    static constexpr char kTitle[] = "WebView permission requested";
    static constexpr char kDenyButton[] = "Deny";
    static constexpr char kAllowButton[] = "Allow";

    // `forKindWording`: the clock screen's text ("... permission for '<kind>'").
    PermissionPrompt(QString kind, bool forKindWording, TimerFactory* timers,
                     std::function<void(PermissionAnswer)> answer);

    QString title() const { return QString::fromLatin1(kTitle); }
    QString text() const;
    bool isOpen() const { return m_open; }

    void allow() { close(PermissionAnswer::Allow); }
    void deny() { close(PermissionAnswer::Deny); }
    // Closed without a button.
    void dismiss() { close(PermissionAnswer::None); }

  private:
    void close(PermissionAnswer answer);

    QString m_kind;
    bool m_forKindWording = false;
    std::function<void(PermissionAnswer)> m_answer;
    TimerPtr m_timeout;
    bool m_open = true;
};

}  // namespace talvo
