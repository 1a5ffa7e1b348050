#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

namespace talvo {

// The operating system's view of the machine's network connections, with a notice on every
// change it reports (no polling).
//
// Kinds: "ethernet", "wifi" or "other" for each interface that is up and has an address (loopback
// excluded), in interface order; {"none"} when there is none.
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
    // A change was reported (links or addresses); carries the kinds after it.
    void changed(const QStringList& kinds);
};

// The notifier of this operating system (Linux: route netlink, link and address groups).
std::unique_ptr<ConnectivityNotifier> makeConnectivityNotifier(QObject* parent = nullptr);

}  // namespace talvo
