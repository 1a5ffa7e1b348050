#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

namespace talvo::test {

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The "values" object of a settings file as it lies on disk.
inline QJsonObject storedValues(const QString& path) {
    return QJsonDocument::fromJson(readAll(path))
        .object()
        .value(QStringLiteral("values"))
        .toObject();
}

inline void writeStoredValues(const QString& path, const QJsonObject& values) {
    writeAll(path, QJsonDocument(QJsonObject{{QStringLiteral("format"), 1},
                                             {QStringLiteral("values"), values}})
                       .toJson());
}

// Every regular file under `dir`, at any depth.
inline QStringList filesUnder(const QString& dir) {
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << it.next();
    }
    return files;
}

// Collects the messages of the Qt log while it lives.
class MessageCapture {
  public:
    MessageCapture() { m_previous = qInstallMessageHandler(&MessageCapture::handle); }
    ~MessageCapture() {
        qInstallMessageHandler(m_previous);
        lines().clear();
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    static QStringList& lines() {
        static QStringList value;
        return value;
    }
    QString joined() const { return lines().join(QLatin1Char('\n')); }

  private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        lines() << message;
    }
    QtMessageHandler m_previous = nullptr;
};

}  // namespace talvo::test
