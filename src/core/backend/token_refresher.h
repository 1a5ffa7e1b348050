#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/backend/http_call.h"
#include "core/model/tokens.h"

class QNetworkAccessManager;

namespace talvo {

// Trades the stored refresh token for a new token pair at the content-management interface, on
// a one-shot worker.
//
// One refresh runs at a time: a refresh asked for while one is under way joins it (at start-up
// two schedule fetches can both meet a 401, and a backend that lets each refresh token serve once
// would refuse the second). When it ends:
// - a complete token pair is stored ("bearerToken", "expireDate", "refreshToken"), written to
//   disk at once, and the outcome is Renewed;
// - status 401 is Refused only when the refused refresh token is still the stored one; when the
//   stored one has changed meanwhile (a renewal or an activation stored a newer pair), the
//   refusal concerns a spent token and the outcome is Failed;
// - anything else (another status, a socket failure, an incomplete pair) changes nothing: Failed.
//
// Lives on the main thread; the settings store is read when a refresh starts and written when it
// ends.
class TokenRefresher : public QObject {
    Q_OBJECT

  public:
    enum class Outcome { Renewed, Refused, Failed };

    // What the worker answers: the token pair on status 200, else the status code or "error".
    struct Reply {
        std::optional<Tokens> tokens;
        QString text;
    };

    TokenRefresher(std::function<void(Outcome)> onEnded, http::Timeouts timeouts,
                   QObject* parent = nullptr);

    // Starts a refresh with the stored tokens, or joins the one under way. Gives true when it
    // started one.
    bool refreshIsolateFunction();
    bool isRefreshing() const { return m_refreshing; }

    // The worker's call: POST `cmsUrl` + "auth/refresh-tokens" with {"refreshToken": ...} and the
    // access token as "Bearer". Runs on the worker thread; answers once.
    static void fetchRefreshToken(QNetworkAccessManager& network, const QString& accessToken,
                                  const QString& refreshToken, const QString& cmsUrl,
                                  http::Timeouts timeouts,
                                  const std::function<void(Reply)>& answer);

  private:
    void handleReply(const Reply& reply, const QString& sentRefreshToken);

    std::function<void(Outcome)> m_onEnded;
    http::Timeouts m_timeouts;
    bool m_refreshing = false;
};

}  // namespace talvo
