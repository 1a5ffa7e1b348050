/*
 * Resolves the player's local paths from one data folder. The path getters join a fixed relative
 * name to dataDir(), which prefers the calling thread's folder over the process-wide one and sets
 * the default when neither has a value. Only the data folder itself is created here; the paths
 * below it are just computed.
 */
#include "core/startup/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace talvo {
namespace {
QString& processDataDir() {
    static QString value;
    return value;
}
thread_local QString t_threadDataDir;
QString& dataDirValue() {
    return t_threadDataDir.isEmpty() ? processDataDir() : t_threadDataDir;
}
QString under(const QString& relative) {
    return QDir(Paths::dataDir()).filePath(relative);
}
}  // namespace

QString Paths::defaultDataDir() {
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    // An XDG_DATA_HOME that is set but empty counts as unset. With "/srv/data" the result is
    // "/srv/data/talvo-player".
    const QString base = xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : xdg;
    return QDir(base).filePath(QStringLiteral("talvo-player"));
}

void Paths::setDataDirForThisThread(const QString& dir) {
    t_threadDataDir = QDir(dir).absolutePath();
    QDir().mkpath(t_threadDataDir);
}

void Paths::setDataDir(const QString& dir) {
    processDataDir() = QDir(dir.isEmpty() ? defaultDataDir() : dir).absolutePath();
    QDir().mkpath(processDataDir());
}

QString Paths::dataDir() {
    // Reached only when the thread has no folder of its own, so filling the process-wide value is
    // enough for the second lookup.
    if (dataDirValue().isEmpty()) {
        setDataDir(QString());
    }
    return dataDirValue();
}

QString Paths::databasesDir() {
    return under(QStringLiteral("databases"));
}
QString Paths::contentDir() {
    return under(QStringLiteral("DigitalSignage"));
}
QString Paths::backImageDir() {
    return under(QStringLiteral("BackImage"));
}
QString Paths::screenshotDir() {
    return under(QStringLiteral("ScreenShot"));
}
QString Paths::identityFile() {
    return under(QStringLiteral("Talva/keyStore/xml/keepme.xml"));
}
QString Paths::updateDir() {
    return under(QStringLiteral("signage"));
}
QString Paths::crashDir() {
    return under(QStringLiteral("crashes"));
}
QString Paths::settingsFile() {
    return under(QStringLiteral("settings.json"));
}
QString Paths::keyDir() {
    return under(QStringLiteral("keys"));
}

}  // namespace talvo
