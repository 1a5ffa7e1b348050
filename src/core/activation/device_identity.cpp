/*
 * Keeps the device's UUID in the settings and mirrors it to an XML file. ensure() returns the
 * stored value or goes through generateUuId(), which saves to the settings and then has the folder
 * and the file made. A failure on the file side travels back as an empty path or false and ends as
 * a warning, so the caller still gets its identity.
 */
#include "core/activation/device_identity.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <QXmlStreamWriter>

#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/startup/paths.h"

namespace talvo {

QString DeviceIdentity::stored() {
    return CacheHelper::getString(QString::fromLatin1(prefs::kUuIdRandomGenerate));
}

QString DeviceIdentity::generateUuId() {
    // QUuid::createUuid() draws a random (version 4) UUID.
    const QString identity = QUuid::createUuid().toString(QUuid::WithoutBraces);
    CacheHelper::setString(QString::fromLatin1(prefs::kUuIdRandomGenerate), identity);
    if (!writeIdentityFile(identity)) {
        qCWarning(lcStartup) << "could not write the identity file" << Paths::identityFile();
    }
    return identity;
}

QString DeviceIdentity::ensure() {
    const QString current = stored();
    return current.isEmpty() ? generateUuId() : current;
}

QString DeviceIdentity::createFolderInPublicDir() {
    const QString folder = QFileInfo(Paths::identityFile()).absolutePath();
    if (QFileInfo(folder).isDir()) {
        qCInfo(lcStartup).noquote() << "Folder already exists: " + folder;
        return folder;
    }
    qCInfo(lcStartup).noquote() << "Creating folder: " + folder;
    if (!QDir().mkpath(folder)) {
        return {};
    }
    return folder;
}

bool DeviceIdentity::writeIdentityFile(const QString& identity) {
    if (createFolderInPublicDir().isEmpty()) {
        return false;
    }
    QByteArray text;
    QXmlStreamWriter xml(&text);
    xml.setAutoFormatting(true);
    xml.writeStartElement(QStringLiteral("root"));
    xml.writeTextElement(QStringLiteral("child"), identity);
    xml.writeEndElement();
    if (xml.hasError()) {
        return false;
    }
    // Without a declaration the writer still opens with a line break: the file starts at <root>.
    QSaveFile file(Paths::identityFile());
    // A failed open or write skips commit(), and QSaveFile then drops its temporary file and
    // leaves the previous identity file untouched. write() gives -1 on error, hence the comparison
    // with 0.
    return file.open(QIODevice::WriteOnly) && file.write(text.trimmed() + '\n') >= 0 &&
           file.commit();
}

}  // namespace talvo
