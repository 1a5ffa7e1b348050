// The configuration the package installs: JSON with comments that explain it, which stops the
// player with a message naming what to do until the operator has filled it in.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "core/startup/player_config.h"

namespace talvo {
namespace {

// The path is built from a macro fixed at compile time, so this reads the copy in the source tree.
// A file that can't be opened gives an empty array, which is why the tests check the content
// before parsing it.
QByteArray packagedConfig() {
    QFile file(QStringLiteral(TALVO_SOURCE_DIR "/packaging/config.json"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(PackagedConfigTest, StopsTheStartNamingTheLineToDeleteUntilFilledIn) {
    const QByteArray text = packagedConfig();
    ASSERT_FALSE(text.isEmpty());
    ASSERT_TRUE(text.contains("// "));  // it explains itself
    try {
        // The path is only a label for the message; the text comes from the bytes read above.
        parsePlayerConfig(text, QStringLiteral("/etc/talvo-player/config.json"));
        FAIL() << "the example as installed was accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "/etc/talvo-player/config.json: unknown key "
                  "\"deleteThisLineOnceTheAddressesAreFilledIn\"");
    }
}

TEST(PackagedConfigTest, OnceThatLineIsGoneTheRestIsAValidConfiguration) {
    QByteArray text = packagedConfig();
    const qsizetype line = text.indexOf("\"deleteThisLineOnceTheAddressesAreFilledIn\": true");
    ASSERT_GE(line, 0);
    // Cuts from the key up to its newline, which takes a comma after the value along with it. A
    // comma before the key would stay behind, so the key can't be the last entry.
    text.remove(line, text.indexOf('\n', line) - line);
    const PlayerConfig config = parsePlayerConfig(text, QStringLiteral("config.json"));
    EXPECT_EQ(config.app.baseUrl, QStringLiteral("https://backend.example.com/player/v1/"));
    EXPECT_EQ(config.app.cmsUrl, QStringLiteral("https://backend.example.com/cms/v1/"));
    EXPECT_EQ(config.updatePublicKeyFile,
              QStringLiteral("/etc/talvo-player/update-signing.pub.pem"));
    EXPECT_EQ(config.updateInstallerCommand,
              (QStringList{"/usr/lib/talvo-player/install-update", "queue"}));
    EXPECT_TRUE(config.caFile.isEmpty());
}

TEST(PackagedConfigTest, CommentsOfBothKindsAreAllowedAndAMalformedLineIsStillNamed) {
    const PlayerConfig config = parsePlayerConfig(
        "// the backend\n{ /* player */ \"baseUrl\": \"https://b/player/v1/\" // end\n}",
        QStringLiteral("c.json"));
    // The "//" inside the quoted address must not be taken for the start of a comment.
    EXPECT_EQ(config.app.baseUrl, QStringLiteral("https://b/player/v1/"));
    try {
        parsePlayerConfig("// one\n// two\n{\"baseUrl\": }", QStringLiteral("c.json"));
        FAIL() << "malformed JSON was accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace talvo
