/*
 * Keeps a window's geometry equal to that of the screen it is on. When the window changes screen,
 * or the primary screen changes, the geometry subscription moves to the current screen and the
 * window is fitted at once; later geometry changes of that screen only fit it again.
 */
#include "ui/screen_follower.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "core/runtime/logging.h"

namespace talvo {

ScreenFollower::ScreenFollower(QWindow* window) : QObject(window), m_window(window) {
    connect(window, &QWindow::screenChanged, this, [this] { watch(); });
    // The screen that comes back may be a new one: the window goes where the picture is.
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, [this](QScreen* primary) {
        if (primary != nullptr && m_window->screen() != primary) {
            m_window->setScreen(primary);
        }
        watch();
    });
    watch();
}

void ScreenFollower::watch() {
    // Otherwise the screen left behind would go on triggering fits, and each call would add one
    // more connection.
    disconnect(m_geometry);
    if (QScreen* screen = m_window->screen()) {
        m_geometry = connect(screen, &QScreen::geometryChanged, this, [this] { fit(); });
    }
    fit();
}

void ScreenFollower::fit() {
    QScreen* screen = m_window->screen();
    if (screen == nullptr || m_window->geometry() == screen->geometry()) {
        return;
    }
    const QRect area = screen->geometry();
    qCInfo(lcStartup).noquote() << QStringLiteral("screen now %1x%2 at %3,%4: the window follows")
                                       .arg(area.width())
                                       .arg(area.height())
                                       .arg(area.x())
                                       .arg(area.y());
    m_window->setGeometry(area);
    // A hidden window only takes the new geometry; showing it full screen here would make it
    // appear.
    if (m_window->isVisible() && !(m_window->windowStates() & Qt::WindowFullScreen)) {
        m_window->showFullScreen();
    }
}

}  // namespace talvo
