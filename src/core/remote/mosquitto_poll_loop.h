#pragma once

// One turn of a libmosquitto client's network loop that works with any socket number. Header-only:
// the development backend's command sender uses it too, without linking the player's core.

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>

namespace talvo {

// Waits up to `timeoutMs` for the client's socket or for `wakeFd` (an eventfd written when
// another thread queued a packet; -1 for none), then reads, writes and keeps the connection alive.
// poll() rather than the library's own loop, whose select() refuses a socket numbered 1024 or
// above (a process with that many files open, as a fleet of simulated players in one process or
// a backend serving it has). Returns a MOSQ_ERR_* code.
inline int mosquittoLoopOnce(mosquitto* client, int wakeFd, int timeoutMs) {
    const int sock = mosquitto_socket(client);
    if (sock < 0) {
        return MOSQ_ERR_NO_CONN;
    }
    pollfd watched[2] = {
        {sock, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0},
        {wakeFd, POLLIN, 0}};
    if (::poll(watched, wakeFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) {
        return MOSQ_ERR_ERRNO;
    }
    if ((watched[1].revents & POLLIN) != 0) {
        eventfd_t count = 0;
        eventfd_read(wakeFd, &count);
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // One packet a read (or the next step of a TLS handshake). A TLS record may bring several
        // packets, whose bytes the TLS layer then holds without the socket being readable again:
        // they are read now, not when the next bytes arrive.
        int rc = mosquitto_loop_read(client, 1);
        for (int more = 0; rc == MOSQ_ERR_SUCCESS && more < 10000; ++more) {
            auto* tls = static_cast<SSL*>(mosquitto_ssl_get(client));
            if (tls == nullptr || SSL_pending(tls) <= 0) {
                break;
            }
            rc = mosquitto_loop_read(client, 1);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            return rc;
        }
    }
    if (mosquitto_want_write(client)) {
        const int rc = mosquitto_loop_write(client, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            return rc;
        }
    }
    return mosquitto_loop_misc(client);
}

}  // namespace talvo
