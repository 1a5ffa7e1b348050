#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

namespace talvo {

// The operating system's view of the machine's network connections, with a notice on every
// change of the connection kinds (no polling).
//
// Kinds: "ethernet", "wifi" or "other", each once, for the interfaces that are up and have an
// address (loopback excluded), in the order of the first interface of each kind; {"none"} when
// there is none.
class ConnectivityNotifier : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    ~ConnectivityNotifier() override = default;

    virtual QStringList connectionKinds() const = 0;

    // Whether a list of kinds means "no connection": empty, or "none" first.
    static bool isNone(const QStringList& kinds) {
        return kinds.isEmpty() || kinds.first() == QLatin1String("none");
    }

  signals:
    // The kinds changed; carries the kinds after the change.
    void changed(const QStringList& kinds);
};

// The notifier of this operating system (Linux: route netlink, link and address groups).
std::unique_ptr<ConnectivityNotifier> makeConnectivityNotifier(QObject* parent = nullptr);

}  // namespace talvo
