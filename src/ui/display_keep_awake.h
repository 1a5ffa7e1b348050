#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>

class QWindow;

namespace talvo {

// On X11, has the server fill `window` with black the moment it is mapped, so the screen turns
// black before the first frame has been rendered into it. Does nothing elsewhere.
void setBlackWindowBackground(QWindow* window);

// Keeps the display on while the player runs: an unattended screen must never blank, dim or
// sleep. On X11 the server's screen-saver and power-saving timers are suspended for as long as
// this process is connected (the server lifts it by itself if the player dies); in a desktop
// session the freedesktop screen-saver service is asked (without waiting) for an inhibition as
// well. Whatever the session does not offer is skipped with a diagnostic.
class DisplayKeepAwake : public QObject {
    Q_OBJECT

  public:
    explicit DisplayKeepAwake(QObject* parent = nullptr);
    ~DisplayKeepAwake() override;
    DisplayKeepAwake(const DisplayKeepAwake&) = delete;
    DisplayKeepAwake& operator=(const DisplayKeepAwake&) = delete;

    // Which holds were taken (for diagnostics).
    bool x11Suspended() const { return m_x11Suspended; }
    bool sessionInhibited() const { return m_cookie != 0; }

  private:
    void suspendX11();
    void inhibitSession();

    bool m_x11Suspended = false;
    std::uint32_t m_cookie = 0;
    QTimer m_nudge;  // resets the X idle timer now and then, for servers without suspension
};

}  // namespace talvo
