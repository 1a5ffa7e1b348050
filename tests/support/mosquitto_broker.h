#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace talvo::test {

// A real mosquitto broker on 127.0.0.1 over TLS (a server certificate of the test CA) with a
// password file. Files are world-readable because the broker, started as root, drops to its own
// user.
class MosquittoBroker {
  public:
    MosquittoBroker(QString certFile, QString keyFile, QString userName, QString password);
    ~MosquittoBroker();  // stop()

    // Starts on `port` (0: a free one) and waits until it accepts connections. Throws
    // std::runtime_error when it does not come up.
    void start(int port = 0);
    // Stops the broker process (by its PID) and waits for it. Idempotent.
    void stop();
    int port() const { return m_port; }

    // Publishes one message with mosquitto_pub (MQTT 5, TLS, test CA); true when it exited 0.
    bool publish(const QString& topic, const QString& message) const;
    // The same for any payload (sent from a file, so it may be megabytes), optionally retained.
    bool publishBytes(const QString& topic, const QByteArray& payload, bool retain = false) const;

  private:
    QStringList publishArguments(const QString& topic) const;

    QTemporaryDir m_dir;
    QString m_certFile;
    QString m_keyFile;
    QString m_userName;
    QString m_password;
    int m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

}  // namespace talvo::test
