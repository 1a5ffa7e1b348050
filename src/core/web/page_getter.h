#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace talvo {

// The outcome of one plain GET of a page or script.
struct PageAnswer {
    bool answered = false;  // false: the request failed (no status)
    int status = 0;
    QByteArray body;
    QString charset;  // as the answer declares it ("" when none)
    QString error;    // why the request failed, for diagnostics

    bool isOk() const { return answered && status == 200; }
    // The body of a 200 answer decoded as UTF-8; none for another status or for malformed bytes.
    std::optional<QString> utf8Text() const;
    // The body of a 200 answer decoded by the declared character set (ISO-8859-1 when none is
    // declared or it is unknown); "" for another status.
    QString declaredText() const;
};

// Plain GET requests without extra headers, injected so that tests can answer them.
class PageGetter {
  public:
    virtual ~PageGetter() = default;
    // Calls `done` once with the outcome, on the calling thread, later (never from within get).
    virtual void get(const QUrl& url, std::function<void(const PageAnswer&)> done) = 0;
};

}  // namespace talvo
