// Feeds arbitrary bytes, in pieces, to the download client's HTTP response reader. The first two
// bytes choose the piece size, the bounds and whether the connection ends afterwards; the rest is
// the answer. Whatever the bytes, the reader must never hand over more body than its framing and
// bounds allow, must stay failed once failed, and must account for every byte it hands over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/backend/http_response_parser.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talvo::HttpResponseParser;
    using Status = HttpResponseParser::Status;
    if (size < 2) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 64;
    const bool close = (data[1] & 1) != 0;
    const HttpResponseParser::Bounds bounds{(data[1] & 2) != 0 ? 4096 : -1,
                                            (data[1] & 4) != 0 ? 1024 : -1};
    const char* answer = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    HttpResponseParser parser(bounds);
    qint64 handedOver = 0;
    const auto sink = [&handedOver](const char*, qint64 n) {
        check(n > 0);
        handedOver += n;
        return true;
    };
    Status status = Status::NeedMore;
    for (std::size_t at = 0; at < length; at += piece) {
        const std::size_t n = length - at < piece ? length - at : piece;
        const Status before = status;
        status = parser.feed(QByteArrayView(answer + at, static_cast<qsizetype>(n)), sink);
        if (status == Status::HeadReady) {
            check(parser.head().status >= 200 && parser.head().status <= 999);
            check(parser.head().contentLength <= HttpResponseParser::kMaxContentLength);
            status = parser.feed({}, sink);
        }
        check(before != Status::Failed || status == Status::Failed);
    }
    if (close && status != Status::Failed) {
        status = parser.closed();
    }
    check(handedOver == parser.bodyBytes());
    if (status == Status::Complete) {
        const HttpResponseParser::Head& head = parser.head();
        check(bounds.maximumBytes < 0 || handedOver <= bounds.maximumBytes);
        if (head.framing == HttpResponseParser::Framing::Sized) {
            check(handedOver == head.contentLength);
        } else {
            check(bounds.unannouncedBytes < 0 || handedOver <= bounds.unannouncedBytes);
        }
    }
    check(status != Status::Failed || !parser.error().isEmpty());
    return 0;
}
