/*
 * Binds a datagram socket in a temporary directory and reads one message per call. If setup fails,
 * m_fd stays -1, which bound() reports and receive() answers with an empty result.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace talvo::test {

NotifySocket::NotifySocket() : m_path(m_dir.filePath(QStringLiteral("notify"))) {
    const QByteArray path = m_path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, leaving a byte of the zeroed address as terminator: with 108
    // bytes, the longest path is 107.
    if (!m_dir.isValid() || static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        m_fd = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

NotifySocket::~NotifySocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

QByteArray NotifySocket::receive(int timeoutMs) {
    pollfd polled{m_fd, POLLIN, 0};
    if (m_fd < 0 || ::poll(&polled, 1, timeoutMs) <= 0) {
        return {};
    }
    // One call takes one datagram; anything beyond 4096 bytes of it is cut off.
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
}

}  // namespace talvo::test
