/*
 * Trades the stored refresh token for a new token pair, one exchange at a time.
 * refreshIsolateFunction() reads the settings and starts a one-shot call, fetchRefreshToken() does
 * the request and the parsing on the worker thread, and handleReply() stores the pair back on the
 * caller's side and reports one outcome. m_refreshing spans the time from the start to the reply,
 * and the job itself touches no member or setting.
 */
#include "core/backend/token_refresher.h"

#include <nlohmann/json.hpp>

#include "core/backend/one_shot_call.h"
#include "core/model/json_text.h"
#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"

namespace talvo {
namespace {

QString stored(const char* key) {
    return CacheHelper::getString(QString::fromLatin1(key));
}

}  // namespace

TokenRefresher::TokenRefresher(std::function<void(Outcome)> onEnded, http::Timeouts timeouts,
                               QObject* parent)
    : QObject(parent), m_onEnded(std::move(onEnded)), m_timeouts(timeouts) {}

bool TokenRefresher::refreshIsolateFunction() {
    // False means that no second request was sent, not that the refresh failed. The running one
    // reports through the same m_onEnded, so a joining caller gets no separate call.
    if (m_refreshing) {
        qCInfo(lcBackend) << "token refresh already under way; joining it";
        return false;
    }
    m_refreshing = true;
    const QString accessToken = stored(prefs::kBearerToken);
    const QString refreshToken = stored(prefs::kRefreshToken);
    const QString cmsUrl = AppConfig::shared().cmsUrl;
    const http::Timeouts timeouts = m_timeouts;
    qCInfo(lcBackend) << "refreshing the access token";
    // This object is the call's context: if it is destroyed first, the answer is dropped and
    // m_onEnded does not run. The refresh token is also kept for the answer, to compare with the
    // stored one.
    OneShotCall::start<Reply>(
        QStringLiteral("token refresh"), this,
        [accessToken, refreshToken, cmsUrl, timeouts](QNetworkAccessManager& network,
                                                      std::function<void(Reply)> answer) {
            fetchRefreshToken(network, accessToken, refreshToken, cmsUrl, timeouts, answer);
        },
        [this, refreshToken](Reply reply) { handleReply(reply, refreshToken); });
    return true;
}

void TokenRefresher::fetchRefreshToken(QNetworkAccessManager& network, const QString& accessToken,
                                       const QString& refreshToken, const QString& cmsUrl,
                                       http::Timeouts timeouts,
                                       const std::function<void(Reply)>& answer) {
    http::Request request;
    request.method = http::Method::Post;
    request.baseUrl = cmsUrl;
    request.path = QStringLiteral("auth/refresh-tokens");
    request.accessToken = accessToken;
    request.jsonBody =
        jsonText(nlohmann::ordered_json{{"refreshToken", refreshToken.toStdString()}});
    request.timeouts = timeouts;
    http::send(network, request, [answer](const http::Result& result) {
        Reply reply;
        if (!result.isOk()) {
            // Leaves `tokens` empty and puts the status code in the text, so a refusal arrives as
            // "401".
            reply.text = result.replyTextWithoutSocketFailure();
        } else {
            try {
                reply.tokens = Tokens::fromJsonText(result.body);
            } catch (const std::exception&) {
                // An unreadable body becomes "error", which handleReply() counts as Failed and not
                // as Refused.
                reply.text = QString::fromLatin1(http::kError);
            }
        }
        answer(std::move(reply));
    });
}

void TokenRefresher::handleReply(const Reply& reply, const QString& sentRefreshToken) {
    // Cleared before m_onEnded runs, so the callback may start another refresh at once.
    m_refreshing = false;
    Outcome outcome = Outcome::Failed;
    if (reply.tokens) {
        const Tokens& tokens = *reply.tokens;
        // All three values must be there before the old ones are cleared. A reply with an access
        // token but no refresh token changes nothing and ends as Failed.
        const bool complete = tokens.access() && tokens.access()->accessToken() &&
                              tokens.access()->expires() && tokens.refresh() &&
                              tokens.refresh()->token();
        if (complete) {
            CacheHelper::clearPrefs(QString::fromLatin1(prefs::kBearerToken));
            CacheHelper::clearPrefs(QString::fromLatin1(prefs::kExpireDate));
            CacheHelper::clearPrefs(QString::fromLatin1(prefs::kRefreshToken));
            CacheHelper::setString(QString::fromLatin1(prefs::kBearerToken),
                                   *tokens.access()->accessToken());
            CacheHelper::setString(QString::fromLatin1(prefs::kExpireDate),
                                   *tokens.access()->expires());
            CacheHelper::setString(QString::fromLatin1(prefs::kRefreshToken),
                                   *tokens.refresh()->token());
            // On disk before anything uses them: the backend may have spent the refresh token
            // that the file still holds, and a crash would leave the device with it.
            if (!CacheHelper::flush()) {
                // Only logged: the new values have already been set, so the outcome is still
                // Renewed.
                qCWarning(lcBackend) << "the renewed tokens could not be written to disk yet";
            }
            qCInfo(lcBackend) << "access token renewed";
            outcome = Outcome::Renewed;
        } else {
            qCWarning(lcBackend) << "the token refresh answered an incomplete pair; tokens kept";
        }
    } else if (reply.text == QLatin1String("401")) {
        // A 401 speaks only for the token that was sent. If token A was sent and B has been stored
        // since, the refusal says nothing about B, and the outcome stays Failed.
        if (stored(prefs::kRefreshToken) == sentRefreshToken) {
            qCWarning(lcBackend) << "the backend refused the refresh token";
            outcome = Outcome::Refused;
        } else {
            qCInfo(lcBackend) << "a refused refresh token had already been replaced; ignored";
        }
    } else {
        qCInfo(lcBackend).noquote() << "token refresh failed:" << reply.text;
    }
    // Runs last, after the tokens are stored, so on Renewed the callback can read the new pair
    // from the settings.
    if (m_onEnded) {
        m_onEnded(outcome);
    }
}

}  // namespace talvo
