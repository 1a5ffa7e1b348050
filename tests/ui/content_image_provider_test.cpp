// The content pictures' provider and its decoded-image cache (the one the screens use): at most
// 50 pictures and 50 MiB, least recently used first out; a replaced file is decoded anew; a
// decompression bomb gives no picture.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QUrl>

#include "display_test.h"
#include "support/hostile_files.h"
#include "ui/content_image_provider.h"

namespace talvo {
namespace {

class ContentImageProviderTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        ASSERT_TRUE(m_dir.isValid());
        ContentImageProvider::clearCache();
        ContentImageProvider::applyAllocationLimit();
    }
    void TearDown() override { ContentImageProvider::clearCache(); }

    QString writePicture(const QString& name, QSize size, const QColor& colour) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // What QML gets for a picture file, as the screens address it.
    QImage request(const QString& path) {
        const QUrl source = ContentImageProvider::sourceFor(path);
        EXPECT_EQ(source.scheme(), QStringLiteral("image"));
        EXPECT_EQ(source.host(), QStringLiteral("content"));
        return m_provider.requestImage(source.path().mid(1), nullptr, {});
    }

    QTemporaryDir m_dir;
    ContentImageProvider m_provider;
};

TEST_F(ContentImageProviderTest, KeepsAtMostFiftyPicturesTheLeastRecentlyUsedLeavingFirst) {
    const QString first = writePicture(QStringLiteral("first.png"), {16, 16}, Qt::red);
    ASSERT_EQ(request(first).pixelColor(0, 0), QColor(Qt::red));
    for (int i = 0; i < 60; ++i) {
        const QString path = writePicture(QStringLiteral("p%1.png").arg(i), {16, 16}, Qt::blue);
        ASSERT_FALSE(request(path).isNull());
        // The first one is used again and again: it stays.
        ASSERT_FALSE(request(first).isNull());
        EXPECT_LE(ContentImageProvider::cachedCount(), 50);
    }
    EXPECT_EQ(ContentImageProvider::cachedCount(), 50);
    // Served from the cache although the file has gone.
    const QUrl kept = ContentImageProvider::sourceFor(first);
    ASSERT_TRUE(QFile::remove(first));
    EXPECT_EQ(m_provider.requestImage(kept.path().mid(1), nullptr, {}).pixelColor(0, 0),
              QColor(Qt::red));
}

TEST_F(ContentImageProviderTest, KeepsAtMostFiftyMebibytesOfPictures) {
    // 1920 x 1080 at four bytes a pixel: about 7.9 MiB each.
    qint64 decoded = 0;
    for (int i = 0; i < 10; ++i) {
        const QImage image = request(
            writePicture(QStringLiteral("big%1.png").arg(i), {1920, 1080}, QColor(i * 20, 0, 0)));
        ASSERT_FALSE(image.isNull());
        decoded += image.sizeInBytes();
        EXPECT_LE(ContentImageProvider::cachedBytes(), 50 * 1024 * 1024);
    }
    EXPECT_GT(decoded, 50 * 1024 * 1024);
    EXPECT_GE(ContentImageProvider::cachedCount(), 6);
}

TEST_F(ContentImageProviderTest, AFileReplacedUnderTheSameNameShowsItsNewPicture) {
    const QString path = writePicture(QStringLiteral("same.png"), {32, 32}, Qt::red);
    const QUrl before = ContentImageProvider::sourceFor(path);
    ASSERT_EQ(request(path).pixelColor(0, 0), QColor(Qt::red));
    writePicture(QStringLiteral("same.png"), {32, 32}, Qt::green);
    // The file's time may not have moved on this file system: make it move.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(5),
                                 QFileDevice::FileModificationTime));
    file.close();
    EXPECT_NE(ContentImageProvider::sourceFor(path), before);
    EXPECT_EQ(request(path).pixelColor(0, 0), QColor(Qt::green));
}

TEST_F(ContentImageProviderTest,
       ADecompressionBombGivesNoPictureEvenWhenTheEnvironmentLiftsTheLimit) {
    // 20000 x 20000 pixels: about 1.5 GiB decoded from about a mebibyte of file.
    const QString bomb = m_dir.filePath(QStringLiteral("bomb.png"));
    ASSERT_TRUE(test::writePngBomb(bomb, 20000, 20000));
    EXPECT_LT(QFileInfo(bomb).size(), 8 * 1024 * 1024);
    EXPECT_EQ(QImageReader(bomb).size(), QSize(20000, 20000));
    QImageReader::setAllocationLimit(0);  // as QT_IMAGEIO_MAXALLOC=0 would
    ContentImageProvider::applyAllocationLimit();
    EXPECT_EQ(QImageReader::allocationLimit(), ContentImageProvider::kAllocationLimitMiB);
    EXPECT_TRUE(request(bomb).isNull());
    EXPECT_EQ(ContentImageProvider::cachedCount(), 0);
}

}  // namespace
}  // namespace talvo
