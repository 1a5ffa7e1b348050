/*
 * Exercises CacheHelper, a settings store that answers from memory and writes a JSON file later,
 * on a flush or on close. The store and the data folder are reached through static functions, so
 * the fixture points Paths at a temporary folder before a test opens the store, and closes it
 * afterwards. Most tests save values, write them out, look at the file directly and then open it
 * again as a restart would. Others damage a stored secret, the key folder or the whole file while
 * the store is closed, and check what is lost, what is kept and what reaches the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QUuid>
#include <QVariant>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/startup/paths.h"
#include "platform/secret_protector.h"
#include "settings_test_support.h"
#include "support/qt_test_app.h"

using talvo::CacheHelper;
using talvo::Paths;
using talvo::SecretProtector;
using talvo::test::filesUnder;
using talvo::test::MessageCapture;
using talvo::test::readAll;
using talvo::test::storedValues;
using talvo::test::writeAll;
using talvo::test::writeStoredValues;
namespace prefs = talvo::prefs;

namespace {

// A token no earlier test of this process has seen (the log redaction remembers every secret).
QString freshToken(const char* kind) {
    // Gives kind, 32 random hex digits and "sig", joined by points. The kind lets the tokens of
    // one test be told apart in a failure.
    return QStringLiteral("%1.%2.sig")
        .arg(QLatin1String(kind), QUuid::createUuid().toString(QUuid::Id128));
}

// Leaves the store closed, so that a test can prepare files first and must call init itself.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The delayed write depends on Qt's event loop, so the application object comes first.
        talvo::test::qtApp();
        // A failed ASSERT in SetUp keeps the test body from running, so a test cannot go on with
        // the data folder of the previous one.
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
    }
    // The static store would otherwise stay open into the next test. This runs before m_dir is
    // destroyed, so values still pending are written while the folder exists.
    void TearDown() override { CacheHelper::close(); }

    static QString file() { return Paths::settingsFile(); }
    // Writes what is pending and opens the file again, as a restart would.
    static bool reopen() {
        // Without the flush, values still waiting for the event loop could be absent from the file
        // that init reads.
        EXPECT_TRUE(CacheHelper::flush());
        return CacheHelper::init();
    }

    QTemporaryDir m_dir;
};

TEST_F(SettingsTest, FreshInstallationHasNoActivation) {
    // No file at all is a normal start and gives true. A file that exists but cannot be used gives
    // false, as the tests of damaged files show.
    ASSERT_TRUE(CacheHelper::init());
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kIsActivate).isValid());
    EXPECT_FALSE(CacheHelper::getBool(prefs::kIsActivate));
    EXPECT_EQ(CacheHelper::getString(prefs::kId), QString());
    EXPECT_EQ(CacheHelper::getString(prefs::kId, QStringLiteral("none")), QStringLiteral("none"));
}

TEST_F(SettingsTest, ReadAfterWriteSeesTheValueBeforeItReachesTheFile) {
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kId, QStringLiteral("device-1")));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kIsActivate, true));
    // A burst of writes in one turn: only the last one matters.
    for (int i = 0; i < 50; ++i) {
        // Each write replaces the one before, so both the memory and later the file must hold
        // "[49]".
        ASSERT_TRUE(CacheHelper::savePrefs(prefs::kStoredLogs, QStringLiteral("[%1]").arg(i)));
    }
    EXPECT_EQ(CacheHelper::getPrefs(prefs::kId), QVariant(QStringLiteral("device-1")));
    EXPECT_EQ(CacheHelper::getPrefs(prefs::kIsActivate), QVariant(true));
    EXPECT_EQ(CacheHelper::getString(prefs::kStoredLogs), QStringLiteral("[49]"));
    // Holds only because nothing above lets the event loop turn. A wait placed before this line
    // would let the delayed write happen and break the check.
    EXPECT_FALSE(QFileInfo::exists(file())) << "written before the event loop turned";

    // The next turn of the event loop writes the file without anyone asking.
    ASSERT_TRUE(talvo::test::waitFor([] { return QFileInfo::exists(file()); }));
    // Read from the file directly, as CacheHelper would answer from memory and prove nothing about
    // the disk.
    const QJsonObject values = storedValues(file());
    EXPECT_EQ(values.value(prefs::kId).toString(), QStringLiteral("device-1"));
    EXPECT_EQ(values.value(prefs::kStoredLogs).toString(), QStringLiteral("[49]"));
}

TEST_F(SettingsTest, FlushWritesPendingChangesAtOnce) {
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kName, QStringLiteral("Lobby screen")));
    // Writes without a turn of the event loop, so the file can be read on the next line.
    ASSERT_TRUE(CacheHelper::flush());
    EXPECT_EQ(storedValues(file()).value(prefs::kName).toString(), QStringLiteral("Lobby screen"));
}

TEST_F(SettingsTest, ClearedKeyStaysAbsentAfterRestart) {
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kImageBackGroundType, true));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kImageBackGround, QStringLiteral("/x/bg.png")));
    // Both keys are in the file before the clear. After the restart the cleared key can therefore
    // be absent only if the clear reached the file as well.
    ASSERT_TRUE(CacheHelper::flush());

    EXPECT_TRUE(CacheHelper::clearPrefs(prefs::kImageBackGroundType));
    // Clearing a key that was not there also succeeds: true means that the key is absent
    // afterwards, not that something was removed.
    EXPECT_TRUE(CacheHelper::clearPrefs(QStringLiteral("neverWritten")));
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kImageBackGroundType).isValid());
    EXPECT_FALSE(CacheHelper::getBool(prefs::kImageBackGroundType));

    ASSERT_TRUE(reopen());
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kImageBackGroundType).isValid());
    EXPECT_EQ(CacheHelper::getString(prefs::kImageBackGround), QStringLiteral("/x/bg.png"));
}

// Every key the player uses, with the type it holds, survives a restart with its type.
TEST_F(SettingsTest, EveryKeyKeepsItsValueAndTypeAcrossRestart) {
    // Includes values that a careless format would change: an empty text that must not turn into
    // an absent value, the text "true" that must not turn into a truth value, quotes, line breaks
    // and backslashes, and a clock text of 17 characters with a NUL inside, repeated to 34,000.
    const QList<std::pair<const char*, QVariant>> table = {
        {prefs::kUuIdRandomGenerate, QStringLiteral("5b0c7a6e-1f7e-4b47-9f43-3c1f5d0f8a10")},
        {prefs::kId, QStringLiteral("64f1c0")},
        {prefs::kCompany, QStringLiteral("Café Nørd ✓ 東京")},
        {prefs::kName, QString()},                           // empty text stays text
        {prefs::kPlayerAppVersion, QStringLiteral("true")},  // text that looks like a truth value
        {prefs::kIsActivate, true},
        {prefs::kIsDeviceInfoAdded, false},
        {prefs::kBearerToken, freshToken("bearer")},
        {prefs::kExpireDate, QStringLiteral("2026-12-15T11:43:29.000Z")},
        {prefs::kRefreshToken, freshToken("refresh")},
        {prefs::kImageBackGroundType, false},
        {prefs::kImageBackGround, QStringLiteral("assets/default/default_image_cms.png")},
        {prefs::kStoredLogs,
         QStringLiteral(R"([{"logType":"Player-Screen","note":"a \"quoted\"\nline"}])")},
        {prefs::kHtmlClock, QStringLiteral("<html>\u0000nul</html>").repeated(2000)},
        {prefs::kJsClock, QStringLiteral("let x = '\\\\';")},
        {prefs::kHtmlWeather, QStringLiteral("<p>w</p>")},
        {prefs::kJsWeather, QStringLiteral("1")},
        {prefs::kHtmlRss, QStringLiteral("<rss/>")},
        {prefs::kJsRss, QStringLiteral("0")},
    };
    ASSERT_TRUE(CacheHelper::init());
    // The whole table is written before the restart, so keys that got in each other's way would
    // show too.
    for (const auto& [key, value] : table) {
        ASSERT_TRUE(CacheHelper::savePrefs(key, value)) << key;
    }
    ASSERT_TRUE(reopen());
    for (const auto& [key, value] : table) {
        const QVariant read = CacheHelper::getPrefs(key);
        // Checking the type by itself makes a text that returns as a truth value, or the reverse,
        // visible as exactly that.
        EXPECT_EQ(read.typeId(), value.typeId()) << key;
        EXPECT_EQ(read, value) << key;
    }
}

TEST_F(SettingsTest, TypedReadersFallBackOnAbsentOrOtherType) {
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::setString(prefs::kId, QStringLiteral("true")));
    ASSERT_TRUE(CacheHelper::setBool(prefs::kIsActivate, true));
    // The typed readers do not convert: the text "true" is not a true value, and a truth value is
    // not given out as text. Both fall back as if the key were absent.
    EXPECT_FALSE(CacheHelper::getBool(prefs::kId));
    EXPECT_EQ(CacheHelper::getString(prefs::kIsActivate, QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_TRUE(CacheHelper::getBool(prefs::kIsActivate));
    EXPECT_EQ(CacheHelper::getString(prefs::kId), QStringLiteral("true"));
}

TEST_F(SettingsTest, ValueThatIsNeitherTextNorTruthValueIsRejected) {
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kId, QStringLiteral("kept")));
    // An invalid value, numbers, bytes and a list: none of them is text or a truth value, and none
    // is converted quietly.
    const QList<QVariant> wrong = {QVariant(), QVariant(1), QVariant(1.5),
                                   QVariant(QByteArray("b")),
                                   QVariant(QStringList{QStringLiteral("a")})};
    for (const QVariant& value : wrong) {
        // A wrong argument throws, while a store that cannot keep a value returns false; callers
        // have to tell these two apart.
        EXPECT_THROW(CacheHelper::savePrefs(prefs::kId, value), std::invalid_argument)
            << value.typeName();
    }
    EXPECT_THROW(CacheHelper::savePrefs(QString(), QStringLiteral("x")), std::invalid_argument);
    // The check comes before the change, so a rejected write leaves the earlier value in place.
    EXPECT_EQ(CacheHelper::getPrefs(prefs::kId), QVariant(QStringLiteral("kept")));
}

TEST_F(SettingsTest, StoreThatIsNotOpenAcceptsNothing) {
    // SetUp has not opened the store, so this also closes one that is already closed.
    CacheHelper::close();
    // Returns false instead of throwing, and as the last check shows, does not create a file on
    // the way.
    EXPECT_FALSE(CacheHelper::savePrefs(prefs::kId, QStringLiteral("x")));
    EXPECT_FALSE(CacheHelper::clearPrefs(prefs::kId));
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kId).isValid());
    EXPECT_FALSE(QFileInfo::exists(file()));
}

// ---- secrets ----

TEST_F(SettingsTest, TokensAreNeverInClearTextOnDiskAndReadBackInClear) {
    const QString bearer = freshToken("bearer");
    const QString refresh = freshToken("refresh");
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kBearerToken, bearer));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kRefreshToken, refresh));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kId, QStringLiteral("device-9")));
    // The protected form is meant for the file only; readers get the clear token, before the flush
    // as well as after the restart.
    EXPECT_EQ(CacheHelper::getString(prefs::kBearerToken), bearer);
    ASSERT_TRUE(CacheHelper::flush());

    const QStringList files = filesUnder(m_dir.path());
    // Makes sure that the loop has files to look at; over an empty list its checks would pass
    // without testing anything.
    ASSERT_GE(files.size(), 2);  // the settings and the key
    for (const QString& path : files) {
        // Goes through all files of the data folder, so a copy of a token in an unexpected place
        // is found too.
        const QByteArray content = readAll(path);
        EXPECT_FALSE(content.contains(bearer.toUtf8())) << path.toStdString();
        EXPECT_FALSE(content.contains(refresh.toUtf8())) << path.toStdString();
    }
    // The prefix marks a protected value. The device id next to it stays readable, as only secrets
    // are protected.
    const QJsonObject values = storedValues(file());
    EXPECT_TRUE(values.value(prefs::kBearerToken).toString().startsWith(QStringLiteral("enc:v1:")));
    EXPECT_TRUE(
        values.value(prefs::kRefreshToken).toString().startsWith(QStringLiteral("enc:v1:")));
    EXPECT_EQ(values.value(prefs::kId).toString(), QStringLiteral("device-9"));

    ASSERT_TRUE(reopen());
    EXPECT_EQ(CacheHelper::getPrefs(prefs::kBearerToken), QVariant(bearer));
    EXPECT_EQ(CacheHelper::getPrefs(prefs::kRefreshToken), QVariant(refresh));
}

TEST_F(SettingsTest, SecretsWrittenOrLoadedAreHiddenFromTheLog) {
    const QString written = freshToken("written");
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kBearerToken, written));
    // Saving is enough for the redaction to know the token; no flush or restart is needed.
    EXPECT_FALSE(talvo::logging::redact(QStringLiteral("auth ") + written).contains(written));

    // A token that this process has only ever read from the file.
    const QString loaded = freshToken("loaded");
    // A second protector on the same key folder seals the token, so CacheHelper does not see its
    // clear text here. The check at the end can then pass only if loading the file makes the token
    // known.
    const auto protector = talvo::makeSecretProtector(Paths::keyDir());
    const auto sealed = protector->protect(loaded.toUtf8());
    ASSERT_TRUE(sealed.has_value());
    // Closed before the file is replaced, so that the open store cannot write its own values over
    // it.
    CacheHelper::close();
    writeStoredValues(file(),
                      {{prefs::kRefreshToken,
                        QStringLiteral("enc:v1:") + QString::fromLatin1(sealed->toBase64())}});
    ASSERT_TRUE(CacheHelper::init());
    // An ASSERT, because the redaction check says nothing about loading if the token was not read
    // back first.
    ASSERT_EQ(CacheHelper::getString(prefs::kRefreshToken), loaded);
    EXPECT_FALSE(talvo::logging::redact(QStringLiteral("auth ") + loaded).contains(loaded));
}

// Takes off the prefix, decodes, lets the caller change the raw bytes, and encodes again. The
// result is still valid Base64 with the right prefix, so a failure comes from the sealed content
// and not from its wrapping.
QString alterSealed(const QString& stored, const std::function<void(QByteArray&)>& change) {
    const QString prefix = QStringLiteral("enc:v1:");
    QByteArray raw = QByteArray::fromBase64(stored.mid(prefix.size()).toLatin1());
    change(raw);
    return prefix + QString::fromLatin1(raw.toBase64());
}

// One way to spoil a stored token. The function gets the stored form and the clear token and
// returns the text to put into the file.
struct TamperCase {
    const char* name;
    std::function<QString(const QString& stored, const QString& clear)> tamper;
};

// Uses WithParamInterface because SettingsTest already derives from ::testing::Test; TestWithParam
// would bring in that base a second time.
class TamperedSecret : public SettingsTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(TamperedSecret, ReadsAsAbsentWithADiagnosticThatHidesTheValue) {
    const QString bearer = freshToken("bearer");
    const QString refresh = freshToken("refresh");
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kBearerToken, bearer));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kRefreshToken, refresh));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kId, QStringLiteral("device-3")));
    // Close writes what is pending, so the file is complete before it is edited, and no open store
    // can undo the edit.
    ASSERT_TRUE(CacheHelper::close());

    QJsonObject values = storedValues(file());
    const QString tampered =
        GetParam().tamper(values.value(prefs::kBearerToken).toString(), bearer);
    values.insert(prefs::kBearerToken, tampered);
    writeStoredValues(file(), values);

    // Starts before init, so that messages from loading and from the reads below are both caught.
    MessageCapture capture;
    ASSERT_TRUE(CacheHelper::init()) << "one bad entry does not make the file corrupt";
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kBearerToken).isValid());
    // The damage stays with one entry: the other token and the plain id are read as usual.
    EXPECT_EQ(CacheHelper::getString(prefs::kRefreshToken), refresh);
    EXPECT_EQ(CacheHelper::getString(prefs::kId), QStringLiteral("device-3"));

    const QString log = capture.joined();
    // The message has to name the key, so that the loss can be traced, but must contain neither
    // token.
    EXPECT_TRUE(log.contains(QStringLiteral("bearerToken"))) << log.toStdString();
    EXPECT_FALSE(log.contains(bearer));
    EXPECT_FALSE(log.contains(refresh));
    // The prefix "enc:v1:" has 7 characters, so this takes up to 12 characters of the altered
    // content and looks for them in the log. The length check keeps the piece from being empty,
    // since an empty text is found in any log. In the clear text case the piece comes from the
    // random part of the token.
    if (tampered.size() > 12) {
        EXPECT_FALSE(log.contains(tampered.mid(7, 12)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TamperedSecret,
    ::testing::Values(TamperCase{"FlippedNonceByte",
                                 [](const QString& s, const QString&) {
                                     // XOR with a mask that is not zero changes the byte whatever
                                     // it was, so this case cannot leave the value intact. The
                                     // three flips touch the first byte, the byte at index 14 and
                                     // the last one.
                                     return alterSealed(
                                         s, [](QByteArray& b) { b[0] = char(b[0] ^ 0x01); });
                                 }},
                      TamperCase{"FlippedCiphertextByte",
                                 [](const QString& s, const QString&) {
                                     return alterSealed(
                                         s, [](QByteArray& b) { b[14] = char(b[14] ^ 0x80); });
                                 }},
                      TamperCase{"FlippedTagByte",
                                 [](const QString& s, const QString&) {
                                     return alterSealed(s, [](QByteArray& b) {
                                         b[b.size() - 1] = char(b.back() ^ 0x10);
                                     });
                                 }},
                      TamperCase{"Truncated",
                                 [](const QString& s, const QString&) {
                                     // chop drops the last 20 bytes, while truncate in the next
                                     // case keeps only the first 5.
                                     return alterSealed(s, [](QByteArray& b) { b.chop(20); });
                                 }},
                      TamperCase{"TooShort",
                                 [](const QString& s, const QString&) {
                                     return alterSealed(s, [](QByteArray& b) { b.truncate(5); });
                                 }},
                      TamperCase{"NotBase64",
                                 [](const QString&, const QString&) {
                                     // Qt's default decoding skips characters outside the Base64
                                     // alphabet instead of failing, so this text may still yield
                                     // bytes; they must not be given out as a token.
                                     return QStringLiteral("enc:v1:@@not*base64@@");
                                 }},
                      TamperCase{"UnknownVersion",
                                 [](const QString& s, const QString&) {
                                     // Index 4 is where "v1" stands in "enc:v1:", so the value
                                     // starts with "enc:v9:" and its content is unchanged. The
                                     // copy is needed because replace works in place.
                                     return QString(s).replace(4, 2, QStringLiteral("v9"));
                                 }},
                      TamperCase{"ClearTextInsteadOfProtectedForm",
                                 [](const QString&, const QString& clear) { return clear; }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SettingsTest, LostKeyLosesOnlyTheSecretsAndANewKeyIsMade) {
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kBearerToken, freshToken("old")));
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kIsActivate, true));
    ASSERT_TRUE(CacheHelper::close());
    // The sealed token stays in the settings file, but the key to open it is gone.
    ASSERT_TRUE(QDir(Paths::keyDir()).removeRecursively());

    ASSERT_TRUE(CacheHelper::init());
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kBearerToken).isValid());
    // Values that were not sealed do not need the key and survive.
    EXPECT_TRUE(CacheHelper::getBool(prefs::kIsActivate));

    const QString renewed = freshToken("new");
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kBearerToken, renewed));
    // The restart shows that the new key was stored too; a key held only in memory could not open
    // the token again.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(CacheHelper::getString(prefs::kBearerToken), renewed);
}

TEST_F(SettingsTest, KeyIsOwnerOnlyWhateverTheUmask) {
    // With a mask of 0 the system takes no permission bits away, so the modes checked below come
    // from the code that creates the folder and the file. The mask belongs to the whole process
    // and has to be put back.
    const mode_t previous = ::umask(0);
    ASSERT_TRUE(CacheHelper::init());
    // The result is only stored here and asserted after the mask is restored, as a failing ASSERT
    // returns at once.
    const bool saved = CacheHelper::savePrefs(prefs::kRefreshToken, freshToken("refresh"));
    ::umask(previous);
    ASSERT_TRUE(saved);

    const QStringList keyFiles = filesUnder(Paths::keyDir());
    ASSERT_EQ(keyFiles.size(), 1);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(Paths::keyDir()).constData(), &info), 0);
    // The mask 07777 cuts off the file type bits and keeps the permission and special bits, so a
    // stray sticky or set-id bit fails as well. A folder needs the execute bit for its owner to
    // enter it, hence 0700 here and 0600 for the key file.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(keyFiles.front()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// A protector that can do nothing, as when the key folder cannot be written.
class BrokenProtector final : public SecretProtector {
  public:
    // Reports failure through the empty optional; the text is a bonus for callers that pass a
    // place for it, and error may be null.
    std::optional<QByteArray> protect(const QByteArray&, QString* error) override {
        if (error) {
            *error = QStringLiteral("no key");
        }
        return std::nullopt;
    }
    std::optional<QByteArray> unprotect(const QByteArray&, QString* error) override {
        return protect({}, error);
    }
};

TEST_F(SettingsTest, SecretThatCannotBeProtectedIsKeptInMemoryOnly) {
    // Passes the file and the protector explicitly in place of the defaults. The store takes
    // ownership of the protector.
    ASSERT_TRUE(CacheHelper::init(file(), std::make_unique<BrokenProtector>()));
    const QString bearer = freshToken("bearer");
    MessageCapture capture;
    // False means that the value will not outlast the process, not that it was refused: the read
    // below still returns it.
    EXPECT_FALSE(CacheHelper::savePrefs(prefs::kBearerToken, bearer));
    // A secret that cannot be protected does not hold up other keys, which are saved and written
    // as usual.
    EXPECT_TRUE(CacheHelper::savePrefs(prefs::kId, QStringLiteral("device-4")));
    EXPECT_EQ(CacheHelper::getString(prefs::kBearerToken), bearer);
    ASSERT_TRUE(CacheHelper::flush());

    EXPECT_FALSE(readAll(file()).contains(bearer.toUtf8()));
    // The key is left out of the file altogether, neither in clear text nor as an empty entry, so
    // after a restart it would read as absent.
    EXPECT_FALSE(storedValues(file()).contains(prefs::kBearerToken));
    EXPECT_EQ(storedValues(file()).value(prefs::kId).toString(), QStringLiteral("device-4"));
    EXPECT_FALSE(capture.joined().contains(bearer));
}

// ---- damaged files ----

struct CorruptCase {
    const char* name;
    // A QByteArray carries its length, so the content may contain NUL bytes or be empty.
    QByteArray content;
};

class CorruptSettingsFile : public SettingsTest,
                            public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptSettingsFile, IsKeptAsideAndTheStoreStartsEmpty) {
    const QByteArray content = GetParam().content;
    // Possible because SetUp leaves the store closed; the damaged file is in place before the
    // first init.
    ASSERT_TRUE(writeAll(file(), content));

    MessageCapture capture;
    // False reports that stored settings were lost. The store is open all the same and starts
    // without values, so callers must not take false as "cannot be used".
    EXPECT_FALSE(CacheHelper::init());
    EXPECT_TRUE(CacheHelper::isOpen());
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kIsActivate).isValid());
    EXPECT_TRUE(capture.joined().contains(file() + QStringLiteral(".corrupt-1")))
        << capture.joined().toStdString();
    // The bytes are compared with the original, so the copy has to be exact and can be examined
    // later.
    EXPECT_EQ(readAll(file() + QStringLiteral(".corrupt-1")), content);

    // The store works on: a new file is written and read back.
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kUuIdRandomGenerate, QStringLiteral("u-1")));
    // The second init returns true, because the damaged file has been moved away and a valid one
    // written in its place.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(CacheHelper::getString(prefs::kUuIdRandomGenerate), QStringLiteral("u-1"));
}

// Covers content that is no JSON, JSON that ends too early, and complete JSON of the wrong shape:
// an array at the top, a format other than 1, or no values. A file of zero bytes counts as
// damaged, unlike a file that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Settings, CorruptSettingsFile,
    ::testing::Values(
        CorruptCase{"Empty", QByteArray()},
        CorruptCase{"Garbage", QByteArray("\x00\xff\xfe binary \x01", 13)},
        CorruptCase{"CutShort", QByteArray(R"({"format":1,"values":{"is_activate":tr)")},
        CorruptCase{"ArrayAtTheTop", QByteArray(R"([{"is_activate":true}])")},
        CorruptCase{"OtherFormat", QByteArray(R"({"format":7,"values":{"is_activate":true}})")},
        CorruptCase{"NoValues", QByteArray(R"({"format":1})")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SettingsTest, UnreadableSettingsPathIsKeptAside) {
    // A folder where the file should be cannot be read as a file, even by root.
    ASSERT_TRUE(QDir().mkpath(file()));
    EXPECT_FALSE(CacheHelper::init());
    // The folder is moved aside as it is, which frees the path; the writes below could not create
    // the file otherwise.
    EXPECT_TRUE(QFileInfo(file() + QStringLiteral(".corrupt-1")).isDir());
    ASSERT_TRUE(CacheHelper::savePrefs(prefs::kIsActivate, true));
    ASSERT_TRUE(reopen());
    EXPECT_TRUE(CacheHelper::getBool(prefs::kIsActivate));
}

TEST_F(SettingsTest, UnfinishedWritesOfAnEarlierRunAreRemovedAndNothingElse) {
    // Both names are the settings file's name with six letters or digits added, the form of a
    // temporary file that was not renamed at the end.
    const QStringList unfinished = {QStringLiteral("settings.json.hyQznQ"),
                                    QStringLiteral("settings.json.a1B2c3")};
    // Each name fails that pattern in one way: a longer ending with a dash, an ending of three
    // letters, and a different file name in front. Widening the pattern could delete backups or
    // files of others.
    const QStringList kept = {QStringLiteral("settings.json.corrupt-1"),
                              QStringLiteral("settings.json.bak"),
                              QStringLiteral("other.json.hyQznQ")};
    for (const QString& name : unfinished + kept) {
        ASSERT_TRUE(writeAll(m_dir.filePath(name), "{"));
    }
    // The removal happens while opening. There is no settings.json itself among these files, so
    // this is a normal start and returns true.
    ASSERT_TRUE(CacheHelper::init());
    for (const QString& name : unfinished) {
        EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(name))) << name.toStdString();
    }
    for (const QString& name : kept) {
        EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(name))) << name.toStdString();
    }
}

TEST_F(SettingsTest, EntryOfAnUnknownTypeIsDroppedAndTheRestKept) {
    // A number and an object are valid JSON but not types that the store holds. They cost only
    // their own entry: init still returns true and both keys read as absent.
    writeStoredValues(file(), {{prefs::kId, QStringLiteral("device-5")},
                               {prefs::kIsActivate, true},
                               {prefs::kName, 42},
                               {prefs::kCompany, QJsonObject{}}});
    ASSERT_TRUE(CacheHelper::init());
    EXPECT_EQ(CacheHelper::getString(prefs::kId), QStringLiteral("device-5"));
    EXPECT_TRUE(CacheHelper::getBool(prefs::kIsActivate));
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kName).isValid());
    EXPECT_FALSE(CacheHelper::getPrefs(prefs::kCompany).isValid());
}

}  // namespace

// Simulated players of a fleet run one per thread in one process: each thread with a store and a
// data folder of its own sees only its own, and the process's stay as they were.
TEST_F(SettingsTest, AThreadWithItsOwnStoreAndFolderSeesOnlyItsOwn) {
    // Opens the process's store on the main thread first, so that there is something the threads
    // could disturb.
    ASSERT_TRUE(CacheHelper::init());
    ASSERT_TRUE(CacheHelper::setString(prefs::kId, QStringLiteral("process-device")));
    const QString processFile = CacheHelper::filePath();

    QTemporaryDir players;
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed and the vectors do not reallocate meanwhile.
    std::vector<QString> seen(2);
    std::vector<QString> files(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, because the loop changes it while the thread runs.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            const QString dir = players.filePath(QStringLiteral("player-%1").arg(i));
            // The folder and the thread's own store both have to be set before init; otherwise
            // init would work on the store and file of the process.
            Paths::setDataDirForThisThread(dir);
            CacheHelper::useOwnStoreOnThisThread();
            EXPECT_FALSE(CacheHelper::isOpen()) << "a new thread's store starts closed";
            CacheHelper::init();
            EXPECT_EQ(CacheHelper::getString(prefs::kId), QString());
            CacheHelper::setString(prefs::kId, QStringLiteral("player-%1").arg(i));
            // This thread runs no event loop that could do the delayed write, so the file is
            // written explicitly.
            CacheHelper::flush();
            seen[i] = CacheHelper::getString(prefs::kId);
            files[i] = CacheHelper::filePath();
            // Each thread closes the store it opened before it ends.
            CacheHelper::close();
        });
    }
    for (auto& thread : threads) {
        // Only after the join may the main thread read seen and files, and a std::thread that is
        // destroyed without being joined ends the program.
        thread.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i], QStringLiteral("player-%1").arg(i));
        EXPECT_EQ(files[i], players.filePath(QStringLiteral("player-%1/settings.json").arg(i)));
        // Checks the files as well as the values read in memory, so two stores that shared one
        // file would be noticed.
        EXPECT_EQ(storedValues(files[i]).value(QStringLiteral("id")).toString(),
                  QStringLiteral("player-%1").arg(i));
    }
    // From here on the main thread looks at its own store again: still open, with the same file,
    // value and folder as before the threads ran.
    EXPECT_TRUE(CacheHelper::isOpen());
    EXPECT_EQ(CacheHelper::filePath(), processFile);
    EXPECT_EQ(CacheHelper::getString(prefs::kId), QStringLiteral("process-device"));
    EXPECT_EQ(Paths::dataDir(), QDir(m_dir.path()).absolutePath());
}
