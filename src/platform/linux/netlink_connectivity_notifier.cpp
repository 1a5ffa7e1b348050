/*
 * Watches the kernel's netlink messages for link and address changes and reports when the kinds of
 * connection differ. The messages serve only as a wake-up: readMessages() empties the socket, asks
 * connectionKinds() for the present state and compares it with m_reported. If the socket can't be
 * set up, changed() is not emitted from here, but connectionKinds() still works because it does
 * not use the socket.
 */
#include "platform/linux/netlink_connectivity_notifier.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDebug>
#include <QFileInfo>
#include <QSet>
#include <array>
#include <cerrno>
#include <cstring>

namespace talvo {

NetlinkConnectivityNotifier::NetlinkConnectivityNotifier(QObject* parent)
    : ConnectivityNotifier(parent) {
    // Non-blocking, so that the loop in readMessages() ends when the queue is empty instead of
    // stalling the event loop.
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_fd < 0) {
        qWarning() << "connectivity: netlink socket failed:" << std::strerror(errno);
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        qWarning() << "connectivity: netlink bind failed:" << std::strerror(errno);
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // Taken after bind, so a change that happens during this first look is already queued and
    // leads to another comparison.
    m_reported = connectionKinds();
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readMessages(); });
}

NetlinkConnectivityNotifier::~NetlinkConnectivityNotifier() {
    // The socket notifier must go before the descriptor is closed, or it would watch a closed or
    // reused number.
    m_notifier.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void NetlinkConnectivityNotifier::readMessages() {
    std::array<char, 16384> buffer{};
    bool any = false;
    for (;;) {
        // Each message overwrites the last, since the content is not looked at. Reading until
        // nothing is left turns a burst of messages into one comparison.
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == ENOBUFS) {
            any = true;  // the kernel dropped messages: something changed
            continue;
        }
        break;
    }
    if (!any) {
        return;
    }
    // Address refreshes (IPv6 above all), radio and carrier events come in streams; only a change
    // of the kinds is news to the listener, which starts a check, a fetch and the re-sending of
    // logs on each notice.
    QStringList kinds = connectionKinds();
    // Order counts in this comparison: going from wifi, ethernet to ethernet, wifi is reported as
    // a change.
    if (kinds != m_reported) {
        m_reported = kinds;
        emit changed(m_reported);
    }
}

QStringList NetlinkConnectivityNotifier::connectionKinds() const {
    ifaddrs* list = nullptr;
    // A failed query reads the same as having no connection.
    if (::getifaddrs(&list) != 0) {
        return {QStringLiteral("none")};
    }
    QStringList kinds;
    QSet<QString> seen;
    // The list has one entry per address, so an interface with IPv4 and IPv6 comes up more than
    // once; seen spares the repeated file checks. Interfaces eth0, wlan0 and eth1, with the first
    // and last wired, give ethernet, wifi.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        if (family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // Skipped before the name is marked as seen, so a later usable address of the same
            // interface still counts.
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
                continue;  // link-local only: no route anywhere
            }
        }
        const QString name = QString::fromLocal8Bit(entry->ifa_name);
        if (seen.contains(name)) {
            continue;
        }
        seen.insert(name);
        // Looked at first in the choice below, because a wireless card normally has a device entry
        // too and would pass for ethernet. Interfaces with neither entry, such as bridges or
        // tunnels, become "other".
        const bool wireless =
            QFileInfo::exists(QStringLiteral("/sys/class/net/%1/wireless").arg(name));
        const bool hasDevice =
            QFileInfo::exists(QStringLiteral("/sys/class/net/%1/device").arg(name));
        const QString kind =
            wireless ? QStringLiteral("wifi")
                     : (hasDevice ? QStringLiteral("ethernet") : QStringLiteral("other"));
        if (!kinds.contains(kind)) {
            kinds << kind;
        }
    }
    ::freeifaddrs(list);
    if (kinds.isEmpty()) {
        kinds << QStringLiteral("none");
    }
    return kinds;
}

std::unique_ptr<ConnectivityNotifier> makeConnectivityNotifier(QObject* parent) {
    return std::make_unique<NetlinkConnectivityNotifier>(parent);
}

}  // namespace talvo
