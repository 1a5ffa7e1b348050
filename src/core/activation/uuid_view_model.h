#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/backend/http_call.h"
#include "core/model/mac_address_model.h"

namespace talvo {

// The activation request: POST "devices/activate" after the player base address, without an
// access token, with {"device_system_id": <identity>}. Each call runs on a one-shot worker.
class UuidViewModel : public QObject {
    Q_OBJECT

  public:
    explicit UuidViewModel(http::Timeouts timeouts = http::kApiTimeouts, QObject* parent = nullptr);

    // `done` gets the decoded device record and tokens of a status-200 reply, or nothing for any
    // other status, a failure to send or a body that does not decode. A result that arrives after
    // this object has gone is dropped.
    void putMacAddressResponse(const QString& identity,
                               std::function<void(std::optional<MacAddressModel>)> done);

    // The reply body of a status-200 answer read as the activation reply, or nothing.
    static std::optional<MacAddressModel> decodeReply(const QByteArray& body);

  private:
    http::Timeouts m_timeouts;
};

}  // namespace talvo
