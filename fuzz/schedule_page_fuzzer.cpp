// Feeds arbitrary bytes to the readers of backend replies. Each input must either read into a
// record that writes back and reads back equal, or be refused with RecordError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/model/mac_address_model.h"
#include "core/model/schedule_response.h"

namespace {

template <class R>
void readOrRefuse(const QByteArray& text) {
    try {
        const R record = R::fromJsonText(text);
        if (!(R::fromJsonText(record.toJsonText()) == record)) {
            std::abort();
        }
        static_cast<void>(record.toString());
        static_cast<void>(record.hash());
    } catch (const talvo::RecordError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    readOrRefuse<talvo::ScheduleResponse>(text);
    readOrRefuse<talvo::MacAddressModel>(text);
    return 0;
}
