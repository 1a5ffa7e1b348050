#pragma once

#include <QSocketNotifier>
#include <memory>

#include "platform/connectivity_notifier.h"

namespace talvo {

// Listens on a route netlink socket to the kernel's link and address change groups (IPv4 and
// IPv6); after each batch of messages it reads the kinds from the interfaces (getifaddrs) and
// gives a changed() notice only when they differ from the kinds it reported last. Interfaces with
// a "wireless" folder in sysfs count as "wifi".
class NetlinkConnectivityNotifier final : public ConnectivityNotifier {
    Q_OBJECT

  public:
    explicit NetlinkConnectivityNotifier(QObject* parent = nullptr);
    ~NetlinkConnectivityNotifier() override;

    QStringList connectionKinds() const override;
    bool isListening() const { return m_fd >= 0; }

  private:
    void readMessages();

    int m_fd = -1;
    QStringList m_reported;  // the kinds of the last notice (or at construction)
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace talvo
