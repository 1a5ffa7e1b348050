/*
 * Merges engine flags into the process environment, chooses shared OpenGL contexts and the OpenGL
 * scene graph, and turns the web sandbox off for root, all as process-wide state set before the
 * application object.
 */
#include "ui/web_engine_setup.h"

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QQuickWindow>
#include <cstdio>

namespace talvo::WebEngineSetup {

void prepareEnvironment(const QStringList& extraFlags) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    QList<QByteArray> wanted{"--disable-background-networking", "--disable-component-update"};
    for (const QString& flag : extraFlags) {
        wanted << flag.toUtf8();
    }
    for (const QByteArray& flag : wanted) {
        // Only an identical word counts as present, so a repeated flag is added once, while the
        // same switch with another value is appended as well.
        if (!flags.split(' ').contains(flag)) {
            flags += (flags.isEmpty() ? "" : " ") + flag;
        }
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);

    // A value already set, even 0, is kept and nothing is printed.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // Before logging exists: straight to the console.
        std::fputs(
            "talvo-player: running as root, so web pages run without the web engine's "
            "sandbox; run the player as an ordinary user to keep it\n",
            stderr);
    }
}

}  // namespace talvo::WebEngineSetup
