/*
 * Registers the font files among the application's resources with Qt, collects their family names
 * without repeats, and then lets a plain family name lead to the suffixed ones.
 */
#include "ui/app_fonts.h"

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>

#include "core/runtime/logging.h"

namespace talvo {

QStringList AppFonts::load() {
    QStringList families;
    QDirIterator files(
        QStringLiteral(":/talvo/fonts"),
        {QStringLiteral("*.woff2"), QStringLiteral("*.woff"), QStringLiteral("*.ttf")}, QDir::Files,
        QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const int id = QFontDatabase::addApplicationFont(files.next());
        // A file that Qt refuses is skipped, so the remaining ones are still registered.
        if (id < 0) {
            qCWarning(lcStartup) << "font not usable:" << files.filePath();
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
            if (!families.contains(family)) {
                families << family;
            }
        }
    }
    // The files may name their family with a suffix ("Montserrat Thin"): the screens ask for
    // "Montserrat", so that name leads to them.
    const QString wanted = QStringLiteral("Montserrat");
    for (const QString& family : families) {
        if (family != wanted && family.startsWith(wanted)) {
            QFont::insertSubstitution(wanted, family);
        }
    }
    if (families.isEmpty()) {
        qCInfo(lcStartup) << "Montserrat is not built in; the system's fonts stand in";
    } else {
        qCInfo(lcStartup) << "built-in fonts:" << families;
    }
    return families;
}

}  // namespace talvo
