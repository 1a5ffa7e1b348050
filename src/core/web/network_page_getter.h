#pragma once

#include <QObject>
#include <chrono>

#include "core/web/page_getter.h"

namespace talvo {

// PageGetter over HTTPS: each GET runs on a one-shot worker with the process's TLS rule, no
// headers of ours and a time-out. Answers that arrive after the getter is gone are dropped.
class NetworkPageGetter final : public PageGetter {
  public:
    static constexpr std::chrono::seconds kIdleTimeout{20};
    static constexpr std::chrono::seconds kTotalTimeout{60};
    static constexpr qint64 kMaxBodyBytes = 16LL * 1024 * 1024;

    void get(const QUrl& url, std::function<void(const PageAnswer&)> done) override;

    // The charset parameter of a Content-Type value ("" when none).
    static QString charsetOf(const QByteArray& contentType);

  private:
    QObject m_context;
};

}  // namespace talvo
