/*
 * Sends the device identity to the backend on a one-shot worker and turns the answer into a device
 * record with tokens, or into nothing. The worker passes back only a flag and raw bytes; decoding
 * happens afterwards in the completion handler, so a refused request and an unusable body reach
 * the caller as the same empty result.
 */
#include "core/activation/uuid_view_model.h"

#include <QNetworkAccessManager>
#include <nlohmann/json.hpp>

#include "core/backend/one_shot_call.h"
#include "core/runtime/logging.h"
#include "core/startup/app_config.h"

namespace talvo {

namespace {
// What the worker hands back: whether the server answered 200, and its body then.
struct ActivationAnswer {
    bool ok = false;
    // Left empty unless ok is true, so the content of an error reply never leaves the worker.
    QByteArray body;
};
}  // namespace

UuidViewModel::UuidViewModel(http::Timeouts timeouts, QObject* parent)
    : QObject(parent), m_timeouts(timeouts) {}

void UuidViewModel::putMacAddressResponse(
    const QString& identity, std::function<void(std::optional<MacAddressModel>)> done) {
    http::Request request;
    request.method = http::Method::Post;
    request.baseUrl = AppConfig::shared().baseUrl;
    request.path = QStringLiteral("devices/activate");
    request.withAuthorization = false;
    const nlohmann::ordered_json body{{"device_system_id", identity.toStdString()}};
    request.jsonBody = QByteArray::fromStdString(body.dump());
    request.timeouts = m_timeouts;

    OneShotCall::start<ActivationAnswer>(
        QStringLiteral("activation"), this,
        [request](QNetworkAccessManager& manager, std::function<void(ActivationAnswer)> answer) {
            http::send(manager, request, [answer](const http::Result& result) {
                answer(ActivationAnswer{result.isOk(), result.isOk() ? result.body : QByteArray()});
            });
        },
        [done = std::move(done)](ActivationAnswer answer) {
            done(answer.ok ? decodeReply(answer.body) : std::nullopt);
        });
}

std::optional<MacAddressModel> UuidViewModel::decodeReply(const QByteArray& body) {
    try {
        MacAddressModel model = MacAddressModel::fromJsonText(body);
        // JSON that parses can still lack one of these parts, and activation needs both.
        if (!model.device() || !model.tokens()) {
            qCWarning(lcBackend) << "activation reply without device or tokens";
            return std::nullopt;
        }
        return model;
    } catch (const std::exception&) {
        // The reply carries tokens: say only that it failed.
        qCWarning(lcBackend) << "activation reply does not decode";
        return std::nullopt;
    }
}

}  // namespace talvo
