/*
 * Fetches one URL per call and turns the HTTP result into a PageAnswer. The request part starts
 * the GET under the time and size limits and fills in the answer; the second part hands it to the
 * caller's callback.
 */
#include "core/web/network_page_getter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include "core/backend/http_call.h"
#include "core/backend/one_shot_call.h"

namespace talvo {

// The first charset parameter wins. Its name is matched in any case and the value keeps its own:
// `text/html; Charset="UTF-8"` gives `UTF-8`.
QString NetworkPageGetter::charsetOf(const QByteArray& contentType) {
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray trimmed = part.trimmed();
        if (trimmed.toLower().startsWith("charset=")) {
            QByteArray value = trimmed.mid(8).trimmed();
            // The size test stops a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
                value = value.mid(1, value.size() - 2);
            }
            return QString::fromLatin1(value);
        }
    }
    return {};
}

void NetworkPageGetter::get(const QUrl& url, std::function<void(const PageAnswer&)> done) {
    OneShotCall::start<PageAnswer>(
        QStringLiteral("web-page-get"), &m_context,
        [url](QNetworkAccessManager& network, std::function<void(PageAnswer)> answer) {
            PageAnswer failed;
            try {
                QNetworkReply* reply = network.get(http::plainRequest(url));
                // Becomes null if the reply is deleted first; the charset then stays empty and
                // declaredText() falls back to ISO-8859-1.
                QPointer<QNetworkReply> watched(reply);
                http::WatchOptions options;
                options.timeouts = {kIdleTimeout, kTotalTimeout};
                options.maxBodyBytes = kMaxBodyBytes;
                http::watchReply(reply, options, [watched, answer](const http::Result& result) {
                    PageAnswer outcome;
                    outcome.answered = result.kind == http::Result::Kind::Answered;
                    outcome.status = result.status;
                    outcome.body = result.body;
                    outcome.error = result.detail;
                    if (watched) {
                        outcome.charset = charsetOf(watched->rawHeader("Content-Type"));
                    }
                    answer(outcome);
                });
            } catch (const std::exception& error) {
                // An exception while the request is being set up still produces an answer, with
                // `answered` false, so the caller is not left waiting.
                failed.error = QString::fromUtf8(error.what());
                answer(failed);
            }
        },
        [done = std::move(done)](PageAnswer answer) {
            if (done) {
                done(answer);
            }
        });
}

}  // namespace talvo
