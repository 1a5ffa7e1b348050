#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace talvo::test {

// Collects every line of the Qt log, from any thread, while it lives (one at a time).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    // The lines that contain `part`.
    QStringList linesWith(const QString& part) const;
    QString joined() const { return lines().join(QLatin1Char('\n')); }

  private:
    QtMessageHandler m_previous = nullptr;
};

}  // namespace talvo::test
