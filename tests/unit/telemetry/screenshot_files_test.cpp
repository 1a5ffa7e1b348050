// Screenshot captures and their uploads: every capture has a file of its own, which stays until its
// upload has ended and goes then; nothing else is ever deleted through the upload.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/startup/paths.h"
#include "core/telemetry/screenshot_files.h"
#include "core/telemetry/snapshot_uploader.h"
#include "unit/backend/backend_test_support.h"

namespace talvo::test {
namespace {

// Sends captures through SnapshotUploader to the fixture's server and then looks at which files
// are left. capture() asks ScreenshotFiles for a path and writes the picture there; the server's
// handler holds its answer until release(), so a test can look at the disk while uploads are under
// way. Replies are collected by callback, and the files are checked only after waitFor has seen
// all of them. The captures and the files that must survive share Paths::screenshotDir(), which
// lets the tests tell removal of a capture from removal of its neighbours.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Uploads are answered (with `m_status`) only once the test releases them.
class ScreenshotFilesTest : public BackendFixture {
  protected:
    void SetUp() override {
        BackendFixture::SetUp();
        m_server.onPattern("PATCH", "/player/v1/snapshot/.*",
                           [this](const httplib::Request&, httplib::Response& response) {
                               // The status is read after the wait, so the value that m_status has
                               // at release() is the one sent.
                               hangUntilReleased();
                               response.status = m_status.load();
                               response.set_content(R"({"ok":true})", "application/json");
                           });
    }

    // Writes a capture as the screen does.
    QString capture(const QByteArray& bytes) {
        const QString path = ScreenshotFiles::newCapturePath();
        // EXPECT is used because ASSERT needs a function that returns void; a failed write is
        // reported, but the path is still returned.
        EXPECT_FALSE(path.isEmpty());
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }

    // Written by the test and read on the server's thread, hence atomic.
    std::atomic<int> m_status{200};
};

TEST_F(ScreenshotFilesTest, EachCaptureIsUploadedFromItsOwnFileWhichGoesWhenItsUploadEnded) {
    const QString first = capture("first picture");
    const QString second = capture("second picture");
    // As both files carry the same name, different paths mean different folders.
    ASSERT_NE(first, second);
    // The name the upload carries stays the same.
    EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("screenshot.png"));
    EXPECT_EQ(QFileInfo(second).fileName(), QStringLiteral("screenshot.png"));

    SnapshotUploader uploader;
    std::vector<QString> replies;
    uploader.fetchSnapShotNetworkCall(first, "1", "lobby",
                                      [&](const QString& reply) { replies.push_back(reply); });
    uploader.fetchSnapShotNetworkCall(second, "2", "lobby",
                                      [&](const QString& reply) { replies.push_back(reply); });
    ASSERT_TRUE(m_server.waitForRequests(2));
    // Both uploads are under way: both files are still there.
    EXPECT_TRUE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));

    release();
    ASSERT_TRUE(waitFor([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<QString>{"success", "success"}));
    const auto sent = m_server.requests();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> pictures;
    for (const RecordedRequest& request : sent) {
        // The next line dereferences the result of find(), so a request without the picture has to
        // stop the test here.
        ASSERT_EQ(request.files.count("snapshot_image"), 1u);
        pictures.push_back(request.files.find("snapshot_image")->second.content);
    }
    // The two uploads run at the same time and may arrive in either order.
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(pictures, (std::vector<std::string>{"first picture", "second picture"}));
    // Gone, with their folders.
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(first).path()));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(second).path()));
}

TEST_F(ScreenshotFilesTest, AFailedUploadAlsoRemovesItsCaptureAndNothingElseIsEverRemoved) {
    // Status and release are set before any upload starts, so each request is answered with 500
    // without being held.
    m_status = 500;
    release();
    const QString shot = capture("picture");
    // Files that are not captures, also ones named like one.
    ASSERT_TRUE(QDir().mkpath(Paths::screenshotDir()));
    // Each of these resembles a capture in one respect only: loose has the right name and lies in
    // the screenshot folder but in no folder of its own, while elsewhere has a folder of its own
    // outside the screenshot folder.
    const QString loose = Paths::screenshotDir() + "/screenshot.png";
    const QString settings = m_dir.filePath("settings.json");
    const QString elsewhere = m_dir.filePath("capture-x/screenshot.png");
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("capture-x")));
    for (const QString& path : {loose, elsewhere}) {
        ASSERT_TRUE(writeFile(path, "keep"));
    }
    ASSERT_TRUE(writeFile(settings, "{}"));

    SnapshotUploader uploader;
    std::vector<QString> replies;
    // The text "error" names no file here, yet it must still bring a reply; otherwise the wait for
    // five replies would time out.
    for (const QString& path : {shot, loose, settings, elsewhere, QStringLiteral("error")}) {
        uploader.fetchSnapShotNetworkCall(path, "7", "lobby",
                                          [&](const QString& reply) { replies.push_back(reply); });
    }
    ASSERT_TRUE(waitFor([&] { return replies.size() == 5; }));
    EXPECT_FALSE(QFileInfo::exists(shot));
    for (const QString& path : {loose, settings, elsewhere}) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
}

TEST_F(ScreenshotFilesTest, LeftoversOfAnEarlierRunGoAndOtherFilesStay) {
    // No uploader takes this capture, so its file and folder stay behind, as they would if the
    // program had stopped before the upload.
    const QString left = capture("left by a stop");
    ASSERT_TRUE(writeFile(Paths::screenshotDir() + "/screenshot.png", "older version"));
    ScreenshotFiles::removeLeftovers();
    // The capture's whole folder must go, not just the picture in it.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(left).path()));
    EXPECT_TRUE(QFileInfo::exists(Paths::screenshotDir() + "/screenshot.png"));
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
