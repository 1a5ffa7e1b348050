/*
 * Holds a permission question open until a button, a dismissal or the time-out answers it. All of
 * these end in close(), where the first one wins and later ones are ignored.
 */
#include "core/web/permission_prompt.h"

#include <stdexcept>
#include <utility>

namespace talvo {

PermissionPrompt::PermissionPrompt(QString kind, bool forKindWording, TimerFactory* timers,
                                   std::function<void(PermissionAnswer)> answer)
    : m_kind(std::move(kind)), m_forKindWording(forKindWording), m_answer(std::move(answer)) {
    if (timers == nullptr) {
        throw std::invalid_argument("permission prompt needs timers");
    }
    m_timeout = timers->singleShot(kTimeout, [this] { close(PermissionAnswer::Deny); });
}

QString PermissionPrompt::text() const {
    const QString lead = m_forKindWording ? QStringLiteral("WebView has requested permission for '")
                                          : QStringLiteral("WebView has requested permission '");
    return lead + m_kind + u'\'';
}

void PermissionPrompt::close(PermissionAnswer answer) {
    if (!m_open) {
        return;
    }
    m_open = false;
    if (m_timeout) {
        m_timeout->cancel();
    }
    if (m_answer) {
        // Moved to a local first, so the callable does not live in the prompt while it runs.
        // m_open is already false, so a close() from inside it returns at once.
        auto answerNow = std::move(m_answer);
        m_answer = nullptr;
        answerNow(answer);
    }
}

}  // namespace talvo
