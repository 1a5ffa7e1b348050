// Content downloads and update packages against the development backend's faults: a file is in
// place only when it is whole, and a failed one is fetched again by the next batch.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <optional>
#include <string>
#include <vector>

#include "core/backend/content_folder.h"
#include "core/backend/download_limits.h"
#include "core/backend/download_manager.h"
#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"
#include "core/update/file_io.h"
#include "support/dev_backend_process.h"
#include "support/qt_test_app.h"

// Readable QString values in failure messages (file-local).
[[maybe_unused]] static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace talvo::test {
namespace {

using Json = DevBackendProcess::Json;

// This comes to 409,607 bytes. It is larger than the 100 KiB and 150 KiB used by the fault cases,
// so those faults fall inside the file, and it is no multiple of 1024.
constexpr qint64 kClipSize = 400 * 1024 + 7;

// The i / 509 term keeps the bytes from repeating every 256: byte 0 is 0, byte 256 is 0 too, but
// byte 509 is (6617 + 1) & 0xff = 218 where i * 13 alone gives 217. The pattern comes round again
// only after 509 * 128 = 65,152 bytes, so a chunk that is lost or shifted by 256 bytes does not
// compare equal.
QByteArray patterned(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    }
    return bytes;
}

// A file that cannot be opened reads as empty, so a missing file fails a comparison with non-empty
// content without a separate existence check.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The content folder's files and, as "partial/<name>", the partial files of downloads.
QStringList filesOnDisk() {
    // Hidden files are listed too, so a leftover whose name starts with a dot would also show up.
    // A folder that does not exist gives an empty list.
    QStringList names = QDir(Paths::contentDir()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name :
         QDir(ContentFolder::partialPath()).entryList(QDir::Files | QDir::Hidden)) {
        names.append("partial/" + name);
    }
    return names;
}

struct FaultCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    Json fault;  // applied once to the file
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// Two folders keep the sides apart: the backend serves from m_files and the player stores under
// m_data, so a file found in the content folder must have been downloaded. SetUp only prepares the
// data; a test calls start() with its faults before batch() or clipRow().
class DownloadFaultTest : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_data.isValid());
        ASSERT_TRUE(m_files.isValid());
        Paths::setDataDir(m_data.path());
        m_db.initializeDatabase();
        tls::setExtraCaFile(devBackendMaterial().caFile);
        m_clip = patterned(kClipSize);
        // This is the copy the backend serves. The QFile closes, and so flushes, when SetUp
        // returns, which is before a test can call start().
        QFile clip(m_files.filePath("clip.mp4"));
        ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
        clip.write(m_clip);
    }
    void TearDown() override {
        // The manager goes first because its services point at m_db and its log callback at
        // m_activities, and m_activities is declared after it and would otherwise be destroyed
        // before it.
        m_manager.reset();
        if (m_started) {
            EXPECT_EQ(m_backend.stop(), 0);
        }
        tls::setExtraCaFile(QString());
    }

    // Returns void because ASSERT_TRUE needs that. m_started is set only once the backend runs, so
    // that TearDown does not stop a process that never started.
    void start(const Json& faults) {
        Json scenario = Json::object();
        scenario["faults"] = faults;
        QString error;
        ASSERT_TRUE(m_backend.start(scenario, m_files.path(), &error)) << error.toStdString();
        m_started = true;
        DownloadManager::Services services;
        services.localDb = &m_db;
        services.logActivity = [this](const QString& text) { m_activities.push_back(text); };
        services.idleTimeoutMs = 1500;  // so a server that never answers ends the transfer soon
        m_manager = std::make_unique<DownloadManager>(services);
    }

    // The URL contains the running backend's origin, so this has to be called after start().
    ContentModel clipRow() const {
        ContentModel row;
        row.contentId = "clip";
        row.scheduleId = "s1";
        row.partitionId = "left";
        row.fileName = "clip.mp4";
        row.fileFormat = "VIDEO";
        row.fileSize = QString::number(kClipSize);
        row.signedUrl = QString::fromStdString(m_backend.origin()) + "/files/clip.mp4";
        row.fileLocalPath = ContentFolder::localPath("clip.mp4");
        return row;
    }

    void batch() {
        bool done = false;
        // The callback tells only that the batch is over; it comes after a failed download as
        // well. Tests therefore judge the result by the disk, the database and the activity log.
        m_manager->downloadFilesSequentially({clipRow()}, "", [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }, 60'000));
    }

    QTemporaryDir m_data;
    QTemporaryDir m_files;
    // Declared before m_manager, which keeps a pointer to it.
    LocalDataBase m_db;
    DevBackendProcess m_backend;
    bool m_started = false;
    // The bytes expected on disk after a good download. A test that changes the served file has to
    // change this too.
    QByteArray m_clip;
    std::unique_ptr<DownloadManager> m_manager;
    std::vector<QString> m_activities;
};

TEST_P(DownloadFaultTest, NothingPartialStaysAndTheNextBatchFetchesTheFileAgain) {
    Json fault = GetParam().fault;
    fault["endpoint"] = "files";
    fault["file"] = "clip.mp4";
    // One use is what lets the second batch succeed against the same backend, without a restart.
    fault["times"] = 1;
    start(Json::array({fault}));

    batch();
    // filesOnDisk() covers the content folder and the partial folder, so the empty list rules out
    // a leftover in either.
    EXPECT_EQ(filesOnDisk(), QStringList{}) << "a partial file was left behind";
    EXPECT_TRUE(m_db.singleContent("clip").isEmpty());
    EXPECT_EQ(m_activities, (std::vector<QString>{"Error Downloading Content clip"}));

    // The fault has been used up: the next batch (the next ingestion) finds the file missing.
    batch();
    EXPECT_EQ(filesOnDisk(), QStringList{"clip.mp4"});
    // Compared inside EXPECT_TRUE so that a mismatch does not print two byte arrays of 400 KiB.
    EXPECT_TRUE(readAll(ContentFolder::localPath("clip.mp4")) == m_clip);
    EXPECT_EQ(m_db.singleContent("clip").size(), 1);
    // One request for each batch: the failed download was not repeated within its own batch, and
    // the second batch did ask again.
    EXPECT_EQ(m_backend.requests("files").size(), 2u);
}

// The body is 409,607 bytes. The cut comes after 153,600 of them; the announced lengths are
// 102,400, which the body exceeds, and 413,703, which it never reaches. The hang of 30 s far
// outlasts the idle timeout of 1.5 s, so the client gives up first.
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFaultTest,
    ::testing::Values(FaultCase{"cut_in_the_middle", Json{{"cutAfterBytes", 150 * 1024}}},
                      FaultCase{"longer_than_announced", Json{{"contentLength", 100 * 1024}}},
                      FaultCase{"shorter_than_announced",
                                Json{{"contentLength", kClipSize + 4096}}},
                      FaultCase{"error_page", Json{{"status", 500}}},
                      FaultCase{"not_found", Json{{"status", 404}}},
                      FaultCase{"never_answered", Json{{"hang", true}, {"hangSeconds", 30}}}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// The file changed at the backend and the row still describes the old one (670 bytes): the new
// file, one byte shorter and whole by its announced length, is kept.
TEST_F(DownloadFaultTest, AFileOfAnotherLengthThanDescribedIsKept) {
    start(Json::array());
    m_clip = patterned(669);
    QFile clip(m_files.filePath("clip.mp4"));
    // Opening with WriteOnly truncates, so nothing of the 409,607 bytes from SetUp stays behind
    // the new 669. The close below flushes them before the request is made.
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write(m_clip);
    clip.close();
    ContentModel row = clipRow();
    // clipRow() describes the size from SetUp, so it is replaced here, and batch() cannot be used
    // because it builds its own row.
    row.fileSize = "670";
    bool done = false;
    m_manager->downloadFilesSequentially({row}, "", [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 60'000));
    EXPECT_TRUE(readAll(ContentFolder::localPath("clip.mp4")) == m_clip);
    EXPECT_EQ(m_db.singleContent("clip").size(), 1);
    EXPECT_EQ(m_activities, (std::vector<QString>{"Content Downloaded clip"}));
}

// Downloads on a small file system (a 4 MiB tmpfs holding the whole data folder): a file that would
// eat into the reserve is not fetched, and a write that fails for lack of space leaves no partial
// file and loses neither stored rows nor settings. Needs the right to mount (root); skipped
// otherwise (the reserve is also tested with a given free-space figure in the unit tests).
class SmallDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_base.isValid());
        ASSERT_TRUE(m_files.isValid());
        m_mount = m_base.filePath("data");
        ASSERT_TRUE(QDir().mkpath(m_mount));
        // Skipping returns from SetUp at once, but TearDown still runs; m_mounted tells it that
        // nothing after this point was set up.
        if (::mount("tmpfs", m_mount.toLocal8Bit().constData(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        m_mounted = true;
        // Saved right after the mount because TearDown puts m_limits back whenever m_mounted is
        // set. A default value there would replace the real limits for later tests.
        m_limits = DownloadLimits::current();
        Paths::setDataDir(m_mount);
        ASSERT_TRUE(CacheHelper::init(Paths::settingsFile()));
        m_db.initializeDatabase();
        tls::setExtraCaFile(devBackendMaterial().caFile);
        // Sizes chosen against the disk's 4,194,304 bytes: big.bin has 3,993,600 and would leave
        // 200,704, just under 5 % (209,715); huge.bin has 6,291,456 and cannot fit; small.bin has
        // 204,800 and fits easily. They lie in m_files, outside the small disk, and so use none of
        // its space.
        for (const auto& [name, size] : {std::pair{"big.bin", 3'900 * 1024},
                                         {"huge.bin", 6 << 20},
                                         {"small.bin", 200 * 1024}}) {
            QFile file(m_files.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(patterned(size));
        }
        QString error;
        ASSERT_TRUE(m_backend.start(Json::object(), m_files.path(), &error)) << error.toStdString();
        DownloadManager::Services services;
        services.localDb = &m_db;
        services.logActivity = [this](const QString& text) { m_activities.push_back(text); };
        m_manager = std::make_unique<DownloadManager>(services);
    }
    void TearDown() override {
        // Whatever uses the data folder is let go before the unmount: manager, settings, database.
        // The unmount itself must come before m_base is destroyed, since a folder that is still a
        // mount point cannot be removed. MNT_DETACH detaches it even if something is still open
        // there.
        m_manager.reset();
        if (!m_mounted) {
            return;
        }
        EXPECT_EQ(m_backend.stop(), 0);
        DownloadLimits::set(m_limits);
        tls::setExtraCaFile(QString());
        CacheHelper::close();
        m_db = LocalDataBase();  // lets the connection go
        ::umount2(m_mount.toLocal8Bit().constData(), MNT_DETACH);
    }

    ContentModel row(const QString& name) const {
        ContentModel r;
        r.contentId = name;
        r.scheduleId = "s1";
        r.partitionId = "p1";
        r.fileName = name;
        r.fileFormat = "VIDEO";
        // Taken from the served file, so the row's size is the true one and the space check works
        // with real numbers.
        r.fileSize = QString::number(QFileInfo(m_files.filePath(name)).size());
        r.signedUrl = QString::fromStdString(m_backend.origin()) + "/files/" + name;
        r.fileLocalPath = ContentFolder::localPath(name);
        return r;
    }
    void batch(const QString& name) {
        bool done = false;
        m_manager->downloadFilesSequentially({row(name)}, "", [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }, 60'000));
    }

    QTemporaryDir m_base;
    QTemporaryDir m_files;
    QString m_mount;
    bool m_mounted = false;
    DownloadLimits m_limits;
    LocalDataBase m_db;
    DevBackendProcess m_backend;
    std::unique_ptr<DownloadManager> m_manager;
    std::vector<QString> m_activities;
};

TEST_F(SmallDiskTest, AFileThatWouldEatIntoTheReserveIsSkippedAndAFailedWriteLosesNothing) {
    ContentModel kept = row("small.bin");
    // An id of its own keeps this row apart from the one that the download of small.bin stores at
    // the end. Only the row is inserted, no file, so the content folder is still expected to be
    // empty below.
    kept.contentId = "kept";
    m_db.insertContent(kept);
    ASSERT_TRUE(CacheHelper::setString("deviceName", "Lobby"));
    // Written out while there is still room, so that a good settings file exists before the disk
    // fills up.
    ASSERT_TRUE(CacheHelper::flush());

    // 3.9 MiB on a 4 MiB disk would leave less than its 5 % reserve: not even asked for.
    batch("big.bin");
    EXPECT_TRUE(m_backend.requests("files").empty());
    EXPECT_EQ(m_activities, (std::vector<QString>{"Error Downloading Content big.bin"}));
    EXPECT_EQ(filesOnDisk(), QStringList{});

    // With a free-space figure that lies, the 6 MiB file is written until the disk is full.
    DownloadLimits lying = m_limits;
    // Reports 1 TiB and 2 TiB, so the reserve check passes and the failure has to come from the
    // write itself. The other limits stay as they were, because lying is a copy.
    lying.diskSpace = [](const QString&) {
        return DownloadLimits::DiskSpace{qint64(1) << 40, qint64(1) << 41};
    };
    DownloadLimits::set(lying);
    batch("huge.bin");
    EXPECT_EQ(m_activities.back(), "Error Downloading Content huge.bin");
    EXPECT_EQ(filesOnDisk(), QStringList{});
    EXPECT_TRUE(m_db.singleContent("huge.bin").isEmpty());
    ASSERT_EQ(m_db.singleContent("kept").size(), 1);

    // The settings file is whole and can be written again; the database takes rows again.
    ASSERT_TRUE(CacheHelper::setString("deviceName", "Lobby, floor 2"));
    EXPECT_TRUE(CacheHelper::flush());
    // Closing and opening again makes the next read come from the file rather than from values
    // held in memory.
    CacheHelper::close();
    ASSERT_TRUE(CacheHelper::init(Paths::settingsFile()));
    EXPECT_EQ(CacheHelper::getString("deviceName"), "Lobby, floor 2");

    // With the true figures back, small.bin passes the reserve check only if the space taken by
    // the failed huge.bin was given back.
    DownloadLimits::set(m_limits);
    batch("small.bin");
    EXPECT_EQ(filesOnDisk(), QStringList{"small.bin"});
    EXPECT_EQ(m_db.singleContent("small.bin").size(), 1);
    EXPECT_EQ(m_activities.back(), "Content Downloaded small.bin");
}

class UpdateFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_files.isValid());
        tls::setExtraCaFile(devBackendMaterial().caFile);
        QFile package(m_files.filePath("talvo-update.bin"));
        ASSERT_TRUE(package.open(QIODevice::WriteOnly));
        package.write(patterned(300 * 1024));
        package.close();
        QString output;
        // Signs the intact package, so the file has to be closed, and thereby flushed, first.
        // Faults are applied by the backend while serving, so the files here stay a matching pair.
        ASSERT_EQ(runCommand("openssl",
                             {"pkeyutl", "-sign", "-inkey", devBackendMaterial().signingKey,
                              "-rawin", "-in", m_files.filePath("talvo-update.bin"), "-out",
                              m_files.filePath("talvo-update.bin.sig")},
                             &output),
                  0)
            << output.toStdString();
    }
    void TearDown() override {
        if (m_started) {
            EXPECT_EQ(m_backend.stop(), 0);
        }
        tls::setExtraCaFile(QString());
    }

    FileIO::Outcome update(const Json& faults) {
        Json scenario = Json::object();
        scenario["softwareUpdate"] = Json{{"version", "99.0.0"}, {"file", "talvo-update.bin"}};
        scenario["faults"] = faults;
        QString error;
        // EXPECT rather than ASSERT, because this function returns a value.
        EXPECT_TRUE(m_backend.start(scenario, m_files.path(), &error)) << error.toStdString();
        m_started = true;

        FileIO::Settings settings;
        settings.publicKeyFile = devBackendMaterial().signingPublicKey;
        // Its record is written aside and renamed, so that it is whole the moment it exists.
        settings.installerCommand = {"/bin/sh", "-c",
                                     "printf '%s' \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0\"",
                                     m_dir.filePath("installed.txt")};
        settings.updateDir = m_dir.filePath("signage");
        FileIO io(settings);
        std::optional<FileIO::Outcome> outcome;
        io.runInstallProcedure(
            QString::fromStdString(m_backend.origin()) + "/files/talvo-update.bin",
            [&](FileIO::Outcome o) { outcome = o; });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }, 60'000));
        // Busy stands for a timeout: no test expects it, so a procedure that never reports fails
        // the comparison as well.
        return outcome.value_or(FileIO::Outcome::Busy);
    }

    QString package() const { return m_dir.filePath("signage/talvo.apk"); }

    QTemporaryDir m_dir;
    QTemporaryDir m_files;
    DevBackendProcess m_backend;
    bool m_started = false;
};

TEST_F(UpdateFaultTest, ASignedPackageIsHandedToTheInstaller) {
    EXPECT_EQ(update(Json::array()), FileIO::Outcome::Installed);
    // The installer is a process of its own, and its record may appear only after the outcome was
    // reported.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(m_dir.filePath("installed.txt")); }));
    EXPECT_EQ(readAll(m_dir.filePath("installed.txt")), package().toUtf8());
    EXPECT_EQ(readAll(package()), readAll(m_files.filePath("talvo-update.bin")));
}

TEST_F(UpdateFaultTest, APackageWithABadSignatureIsDeletedAndNotInstalled) {
    const Json flippedSignature = Json::array(
        {Json{{"endpoint", "files"}, {"file", "talvo-update.bin.sig"}, {"flipByte", 3}}});
    EXPECT_EQ(update(flippedSignature), FileIO::Outcome::SignatureInvalid);
    EXPECT_FALSE(QFileInfo::exists(package()));
    EXPECT_FALSE(QFileInfo::exists(package() + ".part"));
    // The condition never holds, so this waits out the whole limit. An installer started by
    // mistake gets time to write its record; checking at once could miss it.
    waitFor([] { return false; }, 300);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(UpdateFaultTest, AnAlteredPackageIsDeletedAndNotInstalled) {
    // Byte 70,000 lies well inside the 307,200 of the package and the length stays the same, so
    // the download itself succeeds and the signature check has to notice the change.
    const Json flippedPackage = Json::array(
        {Json{{"endpoint", "files"}, {"file", "talvo-update.bin"}, {"flipByte", 70000}}});
    EXPECT_EQ(update(flippedPackage), FileIO::Outcome::SignatureInvalid);
    EXPECT_FALSE(QFileInfo::exists(package()));
    waitFor([] { return false; }, 300);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("installed.txt")));
}

TEST_F(UpdateFaultTest, APackageCutShortIsNotKept) {
    const Json cut = Json::array(
        {Json{{"endpoint", "files"}, {"file", "talvo-update.bin"}, {"cutAfterBytes", 1000}}});
    // Only 1,000 of 307,200 bytes arrive, so the outcome is a failed download and not an invalid
    // signature.
    EXPECT_EQ(update(cut), FileIO::Outcome::DownloadFailed);
    // Checks the whole folder instead of single names, so a leftover under another name fails the
    // test too.
    EXPECT_EQ(QDir(m_dir.filePath("signage")).entryList(QDir::Files), QStringList{});
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
