/*
 * Turns a Reply into an httplib response, and bends the body when faults are set. Plain text
 * without faults is handed over whole; files and faulty bodies go through a content provider that
 * httplib calls repeatedly. Each call reads the next chunk from a BodySource, and the StreamState
 * shared with the provider carries the position between calls. The announced length and the number
 * of bytes really sent are kept apart, and where they differ the provider ends the connection
 * through the socket itself.
 */
#include "reply_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace talvo::devbackend {

namespace {

// The most that is read and sent in one step, and so the buffer size of each streamed reply.
constexpr int64_t kChunkBytes = 256 * 1024;

// The bytes of a body: a text or an open file; reads past the end give zero bytes.
class BodySource {
  public:
    explicit BodySource(std::string text)
        : m_text(std::move(text)), m_size(static_cast<int64_t>(m_text.size())) {}
    // Takes ownership of the descriptor; the destructor closes it.
    BodySource(int fd, int64_t size) : m_fd(fd), m_size(size) {}
    ~BodySource() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor twice.
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;

    int64_t size() const { return m_size; }

    // Fills `n` bytes from `offset`; gives false on a read error.
    bool read(int64_t offset, char* out, int64_t n) const {
        int64_t done = 0;
        while (done < n) {
            const int64_t at = offset + done;
            // Makes padding possible: with 100 bytes of source, reading 50 from offset 80 gives 20
            // real bytes and 30 zeros.
            if (at >= m_size) {
                std::fill(out + done, out + n, '\0');
                return true;
            }
            const int64_t want = std::min(n - done, m_size - at);
            if (m_fd < 0) {
                std::copy_n(m_text.data() + at, want, out + done);
                done += want;
                continue;
            }
            // pread takes its own offset, so it neither uses nor moves the descriptor's file
            // position. It can return fewer bytes than asked, hence the loop.
            const ssize_t got = ::pread(m_fd, out + done, static_cast<size_t>(want), at);
            // Zero here means the file became shorter than the size taken at opening; it counts as
            // an error, not as padding.
            if (got <= 0) {
                return false;
            }
            done += got;
        }
        return true;
    }

  private:
    std::string m_text;
    int m_fd = -1;
    int64_t m_size = 0;
};

// Belongs to one response and lives as long as its content provider; destroying it closes the
// file.
struct StreamState {
    std::unique_ptr<BodySource> source;
    int64_t limit = 0;      // bytes to send
    int64_t announced = 0;  // Content-Length
    int64_t sent = 0;
    std::optional<int64_t> flipByte;
    int socketFd = -1;
    std::vector<char> buffer;
};

}  // namespace

// Fills `res` but sends no body bytes itself; those go out later, when httplib calls the provider.
void ReplyWriter::write(const Reply& reply, const BodyFaults& faults, int socketFd,
                        httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
        res.set_header(name, value);
    }
    std::unique_ptr<BodySource> source;
    if (!reply.filePath.empty()) {
        const int fd = ::open(reply.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            // Replaces the status already set from the reply, so an unreadable file is reported as
            // a server error.
            res.status = 500;
            res.set_content(R"({"code":500,"message":"cannot read file"})", "application/json");
            return;
        }
        source = std::make_unique<BodySource>(fd, static_cast<int64_t>(info.st_size));
    } else {
        if (!faults.any()) {
            res.set_content(reply.text, reply.contentType);
            return;
        }
        source = std::make_unique<BodySource>(reply.text);
    }
    // Shared because httplib keeps the provider in a std::function, which must be copyable, while
    // the state owns a unique_ptr.
    auto state = std::make_shared<StreamState>();
    // A 1000-byte file with sendBytes 1500 and cutAfterBytes 200 gives bodySize 1500, announced
    // 1500 and limit 200: the client is promised 1500 bytes and gets 200.
    const int64_t bodySize = faults.sendBytes.value_or(source->size());
    state->announced = faults.contentLength.value_or(bodySize);
    state->limit = std::min(bodySize, faults.cutAfterBytes.value_or(bodySize));
    state->flipByte = faults.flipByte;
    state->socketFd = socketFd;
    state->source = std::move(source);
    if (state->announced == 0 && state->limit == 0) {
        res.set_content("", reply.contentType);
        return;
    }
    // The connection isn't offered for reuse, since after a wrong length the client could not tell
    // where the next response begins.
    if (faults.any()) {
        res.set_header("Connection", "close");
    }
    res.set_content_provider(
        static_cast<size_t>(state->announced), reply.contentType,
        [state](size_t, size_t, httplib::DataSink& sink) -> bool {
            // A body longer than announced goes out at once, before httplib stops asking.
            const bool writeAll = state->limit > state->announced;
            if (state->buffer.empty()) {
                state->buffer.resize(static_cast<size_t>(kChunkBytes));
            }
            do {
                // Nothing is left when the limit is 0 or reached; the loop ends and the checks
                // below decide how the body ends.
                const int64_t n = std::min(kChunkBytes, state->limit - state->sent);
                if (n <= 0) {
                    break;
                }
                if (!state->source->read(state->sent, state->buffer.data(), n)) {
                    return false;
                }
                // The flip position counts from the start of the body, so it must be moved into
                // the current chunk. Byte 300000 falls in the second chunk, which starts at
                // 262144, at index 37856.
                if (state->flipByte && *state->flipByte >= state->sent &&
                    *state->flipByte < state->sent + n) {
                    auto& byte = state->buffer[static_cast<size_t>(*state->flipByte - state->sent)];
                    byte = static_cast<char>(~static_cast<unsigned char>(byte));
                }
                if (!sink.write(state->buffer.data(), static_cast<size_t>(n))) {
                    return false;
                }
                state->sent += n;
            } while (writeAll);
            if (state->sent >= state->limit && state->limit < state->announced) {
                // Cut short: end the connection with the body incomplete.
                ::shutdown(state->socketFd, SHUT_RDWR);
                return false;
            }
            // The surplus is out, so closing the sending side marks the end of the data for a
            // client that reads past the announced length.
            if (writeAll && state->socketFd >= 0) {
                ::shutdown(state->socketFd, SHUT_WR);
            }
            return true;
        });
}

}  // namespace talvo::devbackend
