#pragma once

#include <QMetaObject>
#include <QObject>

class QWindow;

namespace talvo {

// Keeps a full-screen window over its whole screen when the screen changes: a TV switched off
// and on that comes back in another mode, an output replaced by another. A window manager or a
// compositor would resize a full-screen window itself; without one (X11 alone) nobody does.
class ScreenFollower : public QObject {
    Q_OBJECT

  public:
    // Follows from now on, for as long as this object (a child of the window) lives.
    explicit ScreenFollower(QWindow* window);

  private:
    void watch();
    void fit();

    QWindow* m_window;
    QMetaObject::Connection m_geometry;
};

}  // namespace talvo
