#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace talvo::test {

// A service manager's notification socket (a datagram socket at a path, as systemd binds the one
// it names in NOTIFY_SOCKET), for tests of what a program tells its manager.
class NotifySocket {
  public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // The next message, or "" when none comes within `timeoutMs`.
    QByteArray receive(int timeoutMs);

  private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_fd = -1;
};

}  // namespace talvo::test
