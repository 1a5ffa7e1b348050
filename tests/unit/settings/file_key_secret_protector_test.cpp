#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/linux/file_key_secret_protector.h"
#include "settings_test_support.h"

using talvo::FileKeySecretProtector;
using talvo::test::readAll;
using talvo::test::writeAll;

namespace {

class FileKeySecretProtectorTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString keyDir(const char* name = "keys") const { return m_dir.filePath(QLatin1String(name)); }
    QTemporaryDir m_dir;
};

TEST_F(FileKeySecretProtectorTest, RoundTripsAnyBytesWithAFreshNonceEachTime) {
    FileKeySecretProtector protector(keyDir());
    const QList<QByteArray> plains = {QByteArray(), QByteArray("a"),
                                      QByteArray("eyJhbGciOiJIUzI1NiJ9.payload.signature"),
                                      QByteArray("\x00\x01\xff\x00", 4), QByteArray(5000, 'z')};
    for (const QByteArray& plain : plains) {
        const auto first = protector.protect(plain);
        const auto second = protector.protect(plain);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->size(), plain.size() + FileKeySecretProtector::kNonceBytes +
                                     FileKeySecretProtector::kTagBytes);
        EXPECT_NE(*first, *second) << "nonce reused";
        if (plain.size() > 2) {
            EXPECT_FALSE(first->contains(plain));
        }
        // Another instance on the same folder reads what this one wrote (a restart).
        FileKeySecretProtector restarted(keyDir());
        EXPECT_EQ(restarted.unprotect(*first), plain);
        EXPECT_EQ(protector.unprotect(*second), plain);
    }
}

TEST_F(FileKeySecretProtectorTest, AnotherInstallationsKeyCannotOpenTheValue) {
    FileKeySecretProtector mine(keyDir("mine"));
    FileKeySecretProtector theirs(keyDir("theirs"));
    const auto sealed = mine.protect("token");
    ASSERT_TRUE(sealed && theirs.protect("x"));
    QString error;
    EXPECT_FALSE(theirs.unprotect(*sealed, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(QStringLiteral("token")));
}

TEST_F(FileKeySecretProtectorTest, OpeningNeverMakesAKey) {
    FileKeySecretProtector maker(keyDir("maker"));
    const auto sealed = maker.protect("token");
    ASSERT_TRUE(sealed);

    FileKeySecretProtector protector(keyDir());
    QString error;
    EXPECT_FALSE(protector.unprotect(*sealed, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(protector.keyFilePath()));
}

TEST_F(FileKeySecretProtectorTest, KeyFileOfTheWrongSizeIsSetAsideWhenANewKeyIsNeeded) {
    {
        FileKeySecretProtector first(keyDir());
        ASSERT_TRUE(first.protect("x"));
    }
    FileKeySecretProtector probe(keyDir());
    const QString keyFile = probe.keyFilePath();
    const QByteArray damaged = readAll(keyFile).left(20);
    ASSERT_TRUE(writeAll(keyFile, damaged));

    FileKeySecretProtector protector(keyDir());
    const QByteArray someSealed(40, 'q');
    EXPECT_FALSE(protector.unprotect(someSealed));
    EXPECT_EQ(readAll(keyFile), damaged) << "reading must not replace the key";

    const auto sealed = protector.protect("fresh");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(readAll(keyFile + QStringLiteral(".bad-1")), damaged);
    EXPECT_EQ(readAll(keyFile).size(), FileKeySecretProtector::kKeyBytes);
    EXPECT_EQ(FileKeySecretProtector(keyDir()).unprotect(*sealed), QByteArray("fresh"));
}

}  // namespace
