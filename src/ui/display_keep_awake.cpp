#include "ui/display_keep_awake.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QWindow>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

// Xlib's macros clash with Qt names: include it last.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace talvo {

namespace {

constexpr auto kService = "org.freedesktop.ScreenSaver";
constexpr auto kPath = "/org/freedesktop/ScreenSaver";
constexpr int kNudgeMs = 30000;

// The X display of the player's own windows. Only the xcb platform's windows are X windows: the
// offscreen platform also opens a display when one is set (for GLX), but its window ids are not
// X windows, and an X request on one ends the process.
Display* x11Display() {
    if (qGuiApp == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 == nullptr ? nullptr : x11->display();
}

}  // namespace

void setBlackWindowBackground(QWindow* window) {
    Display* display = x11Display();
    if (display == nullptr || window == nullptr) {
        return;
    }
    // The window's own id; its platform window is made here if it was not yet.
    const auto id = static_cast<Window>(window->winId());
    XSetWindowBackground(display, id, BlackPixel(display, DefaultScreen(display)));
    XFlush(display);
}

DisplayKeepAwake::DisplayKeepAwake(QObject* parent) : QObject(parent) {
    suspendX11();
    inhibitSession();
}

DisplayKeepAwake::~DisplayKeepAwake() {
    if (m_x11Suspended) {
        if (Display* display = x11Display()) {
            XScreenSaverSuspend(display, False);
            XFlush(display);
        }
    }
    if (m_cookie != 0) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                           QLatin1String(kService), QStringLiteral("UnInhibit"));
        call << m_cookie;
        QDBusConnection::sessionBus().call(call);
    }
}

void DisplayKeepAwake::suspendX11() {
    Display* display = x11Display();
    if (display == nullptr) {
        return;  // not an X11 session
    }
    // A saver already on goes off now, as with a key press.
    XResetScreenSaver(display);
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (XScreenSaverQueryExtension(display, &eventBase, &errorBase) != 0 &&
        XScreenSaverQueryVersion(display, &major, &minor) != 0 &&
        (major > 1 || (major == 1 && minor >= 1))) {
        XScreenSaverSuspend(display, True);
        m_x11Suspended = true;
        qCInfo(lcPlayback) << "display kept on: X screen saver and power saving suspended";
    } else {
        // No suspension on this server: reset its idle timer well before any usual time-out.
        m_nudge.setInterval(kNudgeMs);
        connect(&m_nudge, &QTimer::timeout, this, [] {
            ErrorGuard::run("keep the display on", [] {
                if (Display* d = x11Display()) {
                    XResetScreenSaver(d);
                    XFlush(d);
                }
            });
        });
        m_nudge.start();
        qCInfo(lcPlayback) << "display kept on: X idle timer reset every" << kNudgeMs / 1000 << "s";
    }
    XFlush(display);
}

void DisplayKeepAwake::inhibitSession() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;  // no desktop session (a bare X server or a kiosk without a bus)
    }
    // Asked without waiting: a slow or absent service must not hold up the screens.
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                       QLatin1String(kService), QStringLiteral("Inhibit"));
    call << QStringLiteral("talvo-player") << QStringLiteral("Showing signage content");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        ErrorGuard::run("inhibit the screen saver", [this, w] {
            const QDBusPendingReply<std::uint32_t> reply = *w;
            if (reply.isValid()) {
                m_cookie = reply.value();
                qCInfo(lcPlayback) << "display kept on: screen-saver service inhibited";
            } else if (reply.error().type() == QDBusError::ServiceUnknown) {
                qCInfo(lcPlayback) << "no screen-saver service in this session to inhibit";
            } else {
                qCWarning(lcPlayback) << "the screen-saver service refused the inhibition:"
                                      << reply.error().message();
            }
        });
    });
}

}  // namespace talvo
