#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::devbackend {

// One answer before it goes on the wire: a text body, or a file streamed from disk.
struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string text;
    std::string filePath;  // when set, the body is this file
    std::vector<std::pair<std::string, std::string>> headers;
};

// Ways in which a body can be made to misbehave.
struct BodyFaults {
    std::optional<int64_t> cutAfterBytes;  // close the connection after this many body bytes
    std::optional<int64_t> sendBytes;      // the body is this long (cut short or padded)
    std::optional<int64_t> contentLength;  // the length announced, whatever is sent
    std::optional<int64_t> flipByte;       // this byte of the body is inverted

    bool any() const { return cutAfterBytes || sendBytes || contentLength || flipByte; }
};

// Puts a reply into an httplib response. Files are streamed in pieces, so that a large file
// never sits in memory.
class ReplyWriter {
  public:
    // `socketFd` is the connection's socket, shut down where a fault ends the connection early.
    static void write(const Reply& reply, const BodyFaults& faults, int socketFd,
                      httplib::Response& res);
};

}  // namespace talvo::devbackend
