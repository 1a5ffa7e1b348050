/*
 * Drives the mosquitto command line tools as child processes. The constructor prepares a password
 * file in a temporary directory, start() writes a configuration that refers to it and polls the
 * port, and the publish methods run mosquitto_pub against that port with the same credentials.
 * Setup failures are thrown, while a failed publish command is reported by its return value.
 */
#include "support/mosquitto_broker.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <stdexcept>

#include "support/test_ca.h"

namespace talvo::test {

namespace {

// Port 0 lets the system choose. The listener closes on return, which releases the port for the
// broker.
int freePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("no free port");
    }
    return server.serverPort();
}

// Tests the TCP connection only; no TLS handshake or login takes place.
bool accepts(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

}  // namespace

MosquittoBroker::MosquittoBroker(QString certFile, QString keyFile, QString userName,
                                 QString password)
    : m_certFile(std::move(certFile)),
      m_keyFile(std::move(keyFile)),
      m_userName(std::move(userName)),
      m_password(std::move(password)) {
    // QTemporaryDir creates its directory for the owner alone; another user needs the execute bit
    // to reach the files inside.
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
    const QString passwd = m_dir.filePath(QStringLiteral("passwd"));
    // Without its create option, mosquitto_passwd updates an existing file, so an empty one has to
    // be there first.
    writeFile(passwd, QByteArray());
    if (QProcess::execute(QStringLiteral("mosquitto_passwd"),
                          {QStringLiteral("-b"), passwd, m_userName, m_password}) != 0) {
        throw std::runtime_error("mosquitto_passwd failed");
    }
    // Set again after the tool has run, so the broker can read the file whatever mode the tool
    // left.
    QFile::setPermissions(
        passwd, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

void MosquittoBroker::start(int port) {
    stop();
    // A restart without a port returns to the previous one, so clients can reconnect. For example,
    // if start() picked 40001, a second start() uses 40001 again, while start(5000) moves to 5000
    // and stays there for later calls.
    m_port = port != 0 ? port : (m_port != 0 ? m_port : freePort());
    const QString config = m_dir.filePath(QStringLiteral("mosquitto.conf"));
    // The port fills %1 first; the call with several arguments then fills %2 to %5 in one pass, so
    // a percent sign in a path is not taken for a marker.
    writeFile(config, QStringLiteral("per_listener_settings true\n"
                                     "persistence false\n"
                                     "listener %1 127.0.0.1\n"
                                     "cafile %2\n"
                                     "certfile %3\n"
                                     "keyfile %4\n"
                                     "allow_anonymous false\n"
                                     "password_file %5\n")
                          .arg(m_port)
                          .arg(TestCa::shared().caFile(), m_certFile, m_keyFile,
                               m_dir.filePath(QStringLiteral("passwd")))
                          .toUtf8());
    m_process = std::make_unique<QProcess>();
    // The broker's error output appears in that of the test program; its standard output is
    // discarded.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config});
    if (!m_process->waitForStarted(5000)) {
        throw std::runtime_error("mosquitto did not start");
    }
    // Up to 50 attempts with 100 ms between them: about 5 s when connections are refused at once,
    // up to 15 s when each probe uses its full 200 ms.
    for (int i = 0; i < 50; ++i) {
        if (accepts(m_port)) {
            return;
        }
        if (m_process->state() == QProcess::NotRunning) {
            break;
        }
        QThread::msleep(100);
    }
    // The process stays in m_process, so stop(), the next start() or the destructor still ends it.
    throw std::runtime_error("mosquitto does not accept connections");
}

void MosquittoBroker::stop() {
    if (!m_process) {
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();  // SIGTERM to this broker's own PID
        // The broker gets five seconds to exit by itself before it is killed.
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

// With quality of service 1, mosquitto_pub waits for the broker's acknowledgement before it exits
// normally.
QStringList MosquittoBroker::publishArguments(const QString& topic) const {
    return {QStringLiteral("-h"),       QStringLiteral("localhost"),
            QStringLiteral("-p"),       QString::number(m_port),
            QStringLiteral("-V"),       QStringLiteral("5"),
            QStringLiteral("--cafile"), TestCa::shared().caFile(),
            QStringLiteral("-u"),       m_userName,
            QStringLiteral("-P"),       m_password,
            QStringLiteral("-q"),       QStringLiteral("1"),
            QStringLiteral("-t"),       topic};
}

bool MosquittoBroker::publish(const QString& topic, const QString& message) const {
    // Blocks without running the event loop, so a Qt client on this thread handles the message
    // only after the call returns.
    return QProcess::execute(QStringLiteral("mosquitto_pub"),
                             publishArguments(topic) << QStringLiteral("-m") << message) == 0;
}

bool MosquittoBroker::publishBytes(const QString& topic, const QByteArray& payload,
                                   bool retain) const {
    // Each call overwrites the same file; that works because execute() returns only after the tool
    // has finished with it. A failed write throws instead of returning false.
    const QString file = m_dir.filePath(QStringLiteral("payload.bin"));
    writeFile(file, payload);
    QStringList arguments = publishArguments(topic) << QStringLiteral("-f") << file;
    if (retain) {
        arguments << QStringLiteral("-r");
    }
    return QProcess::execute(QStringLiteral("mosquitto_pub"), arguments) == 0;
}

}  // namespace talvo::test
