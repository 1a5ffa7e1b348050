/*
 * Runs the configured installer command as a child process on a package and reports the result
 * through a callback, an empty error text meaning success. installOTA goes through invokeMethod,
 * which either refuses the call from the event loop or starts the process and a deadline. The
 * exit, a failed start and the deadline all lead to finish. A set m_process marks a run and finish
 * clears it, so a second ending of the same run is ignored.
 */
#include "core/update/ota_helper.h"

#include <QMetaObject>
#include <QProcess>
#include <QTimer>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

namespace talvo {

OTAHelper::OTAHelper(QStringList installerCommand, int timeoutMs, QObject* parent)
    : QObject(parent), m_command(std::move(installerCommand)), m_timeoutMs(timeoutMs) {
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        finish(QStringLiteral("the installer %1 did not finish within %2 s; it was ended")
                   .arg(m_command.first())
                   .arg(m_timeoutMs / 1000));
    });
}

// Disconnected before the kill: otherwise the wait could deliver the exit to finish and call
// m_done, whose owner may be half destroyed. The callback is dropped.
OTAHelper::~OTAHelper() {
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool OTAHelper::isConfigured() const {
    return !m_command.isEmpty() && !m_command.first().isEmpty();
}

bool OTAHelper::isRunning() const {
    return m_process != nullptr;
}

void OTAHelper::installOTA(const QString& path, std::function<void(bool ok)> done) {
    invokeMethod(QString::fromLatin1(kInstallMethod), {{QStringLiteral("path"), path}},
                 [done = std::move(done)](const QString& error) {
                     if (!error.isEmpty()) {
                         qCWarning(lcUpdate).noquote() << "Error installing update: " + error;
                     }
                     if (done) {
                         done(error.isEmpty());
                     }
                 });
}

void OTAHelper::invokeMethod(const QString& method, const QVariantMap& arguments,
                             std::function<void(const QString& error)> done) {
    // Moves `done` out of the parameter, so each use must be followed by a return.
    const auto refuse = [this, &done](const QString& reason) {
        QMetaObject::invokeMethod(
            this,
            [reason, done = std::move(done)] {
                if (done) {
                    ErrorGuard::run("installer", [&] { done(reason); });
                }
            },
            Qt::QueuedConnection);
    };
    if (method != QLatin1String(kInstallMethod)) {
        refuse(QStringLiteral("method %1 is not implemented on channel %2")
                   .arg(method, QLatin1String(kChannel)));
        return;
    }
    const QString path = arguments.value(QStringLiteral("path")).toString();
    if (path.isEmpty()) {
        refuse(QStringLiteral("no package path given"));
        return;
    }
    if (!isConfigured()) {
        refuse(QStringLiteral("no installer command is configured"));
        return;
    }
    if (m_process) {
        refuse(QStringLiteral("an installer is running already"));
        return;
    }
    m_done = std::move(done);
    m_process = std::make_unique<QProcess>();
    // The installer's output goes to this program's own streams instead of collecting unread in
    // the QProcess.
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    m_process->setInputChannelMode(QProcess::ForwardedInputChannel);
    m_process->setProgram(m_command.first());
    // With the command "a", "b" the program is "a" and its arguments are "b" and the path; no
    // shell is involved to split a path with spaces.
    QStringList args = m_command.mid(1);
    args.append(path);
    m_process->setArguments(args);
    connect(m_process.get(), &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) {
                if (status != QProcess::NormalExit) {
                    finish(QStringLiteral("the installer %1 crashed").arg(m_command.first()));
                } else if (exitCode != 0) {
                    finish(QStringLiteral("the installer %1 ended with status %2")
                               .arg(m_command.first())
                               .arg(exitCode));
                } else {
                    finish(QString());
                }
            });
    // A process that never starts emits no finished signal, so this case needs its own report; a
    // crash also arrives through finished and is left to it.
    connect(m_process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            finish(QStringLiteral("the installer %1 could not be started").arg(m_command.first()));
        }
    });
    // Started before the process, because a failed start can be reported from inside start, and
    // finish must then have the timer to stop.
    m_deadline.start(m_timeoutMs);
    m_process->start();
    qCInfo(lcUpdate) << "installer started for" << path;
}

void OTAHelper::finish(const QString& error) {
    if (!m_process) {
        return;
    }
    // Not deleted from inside its own signal.
    QProcess* process = m_process.release();
    process->disconnect(this);
    // Reached when the deadline has passed. The wait holds this thread for up to 5 s; the signals
    // are already disconnected, so the exit does not enter finish again.
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
    process->deleteLater();
    m_deadline.stop();
    // Moved out first so that the callback may start another installer, whose own callback is then
    // not cleared here.
    std::function<void(const QString&)> done = std::move(m_done);
    m_done = nullptr;
    if (done) {
        ErrorGuard::run("installer", [&] { done(error); });
    }
}

}  // namespace talvo
