// The content download manager against an HTTPS fake server: batches, overlay texts, counters,
// stored rows, content-change notices and the file-in-place rule.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/backend/content_folder.h"
#include "core/backend/download_limits.h"
#include "core/backend/download_manager.h"
#include "core/backend/file_transfer.h"
#include "core/runtime/tls.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

// Readable QString values in failure messages (file-local).
[[maybe_unused]] static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace talvo::test {
namespace {

// Byte i is (i * 7 + seed) mod 256, so seed 1 gives 1, 8, 15 and so on. Different seeds make the
// bodies differ from the first byte, which shows up a mix-up between files, and neighbouring bytes
// differ, which shows up lost or shifted data.
std::string bytesOf(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 7 + seed) & 0xff);
    }
    return out;
}

std::string readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<none>");
}

// One call of the manager's getContentPlayFunction. makeManager() fills it by position, and all
// six fields are QStrings, so swapping two of them here would compile and silently mix up the
// values.
struct Notice {
    QString contentId, fileFormat, partitionId, scheduleId, scheduleTimeStamp, action;
};

// Holds a database, a content server and a manager under test, and records what the manager
// reports. A test shapes the server through `files`, `failWith`, `cutAfter`, `beforeAnswer` and
// `chunked`, then runs a batch and checks the recorded lists. The server's handler reads those
// settings without a lock, so set them before the batch starts; only the hit counts are guarded.
class DownloadManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_data.isValid());
        Paths::setDataDir(m_data.path());
        m_db.initializeDatabase();
        tls::setExtraCaFile(TestCa::shared().caFile());
        // Answers any path under /files/ from the fixture's tables. A test that needs a special
        // reply registers its own handler for one exact path.
        m_server.onPattern("GET", "/files/(.+)",
                           [this](const httplib::Request& request, httplib::Response& response) {
                               serveFile(request, response);
                           });
        m_server.start();
        makeManager();
    }
    void TearDown() override {
        // The manager goes first because its callbacks write into the lists declared after it.
        // Members are destroyed in reverse order, so without this reset the lists would be gone
        // before the manager.
        m_manager.reset();
        m_server.stop();
        tls::setExtraCaFile(QString());
    }

    // SetUp calls this once with the defaults. A test that needs other services calls it again,
    // which replaces and destroys the earlier manager; the recorded lists are not cleared.
    void makeManager(bool discardBodies = false) {
        DownloadManager::Services services;
        services.localDb = &m_db;
        services.discardBodies = discardBodies;
        services.logActivity = [this](const QString& text) { activities.push_back(text); };
        services.getContentPlayFunction = [this](const QString& contentId, const QString& format,
                                                 const QString& partition, const QString& schedule,
                                                 const QString& stamp, const QString& action) {
            notices.push_back({contentId, format, partition, schedule, stamp, action});
        };
        m_manager = std::make_unique<DownloadManager>(services);
        // The handlers ignore what the signal carries and read the text back from the manager, so
        // each entry is the value a listener would see at that moment. They are connected after
        // m_manager is assigned because they go through that pointer.
        QObject::connect(m_manager.get(), &DownloadManager::downloadStatusTextChanged,
                         [this] { statusLines.push_back(m_manager->downloadStatusText()); });
        QObject::connect(m_manager.get(), &DownloadManager::downloadProgressTextChanged,
                         [this] { progressLines.push_back(m_manager->downloadProgressText()); });
        QObject::connect(m_manager.get(), &DownloadManager::downloadSpeedTextChanged,
                         [this] { speedLines.push_back(m_manager->downloadSpeedText()); });
    }

    // Serves `files` by name; names in `failWith` get that status and an error page instead.
    void serveFile(const httplib::Request& request, httplib::Response& response) {
        // The path holds no query string, so the "?X-Signature=abc" that row() adds does not end
        // up in the name: "/files/a.png?X-Signature=abc" is looked up as "a.png".
        const std::string name = request.path.substr(request.path.rfind('/') + 1);
        {
            // Counted before the outcome is chosen, so requests that end in an error count as
            // well. The lock is needed because the handler runs on a server thread while the test
            // reads the counts.
            std::lock_guard<std::mutex> lock(m_hitsMutex);
            ++m_hits[name];
        }
        // Checked first: a name listed here gets its error at once, without running beforeAnswer
        // or needing an entry in `files`.
        if (const auto status = failWith.find(name); status != failWith.end()) {
            response.status = status->second;
            response.set_content("<html><body>error page</body></html>", "text/html");
            return;
        }
        // Runs on the server's thread and holds back this answer until it returns. Tests use that
        // to keep a transfer open or to change the disk in the middle of a batch.
        if (beforeAnswer) {
            beforeAnswer(name);
        }
        const auto file = files.find(name);
        if (file == files.end()) {
            response.status = 404;
            return;
        }
        // A chunked reply has no Content-Length, so the client cannot know the size in advance.
        // The body is held by a shared pointer because the provider is called after this handler
        // has returned.
        if (chunked) {
            auto body = std::make_shared<std::string>(file->second);
            response.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                    // Sends at most 4096 bytes a call and ends the stream with the last piece. For
                    // the 5000 bytes of c.pdf that is 4096, then 904, then done().
                    const size_t n = std::min<size_t>(4096, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    if (offset + n >= body->size()) {
                        sink.done();
                    }
                    return true;
                });
            return;
        }
        if (const auto cut = cutAfter.find(name); cut != cutAfter.end()) {
            // Announces the whole body, sends part of it and closes the connection.
            auto body = std::make_shared<std::string>(file->second);
            const size_t limit = cut->second;
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Returning false makes the library drop the connection. With b.mp4 cut at
                    // 70,000, the client is promised 200,000 bytes, receives at most 70,000 and
                    // then sees the connection close.
                    if (offset >= limit) {
                        return false;
                    }
                    sink.write(body->data() + offset, std::min(length, limit - offset));
                    return true;
                });
            return;
        }
        response.set_content(file->second, "application/octet-stream");
    }

    // A row as the backend would describe it, with the same schedule and time stamp each time.
    // Rows built with the same id but another partition stand for one content shown in two places.
    ContentModel row(const QString& id, const QString& fileName, const QString& kind = "IMAGE",
                     const QString& partition = "p1") const {
        ContentModel r;
        r.contentId = id;
        r.scheduleId = "s1";
        r.scheduleTimeStamp = "2024-01-01T00:00:00.000Z";
        r.partitionId = partition;
        r.fileName = fileName;
        r.fileFormat = kind;
        r.signedUrl = m_server.url("/files/" + fileName + "?X-Signature=abc").toString();
        r.fileLocalPath = ContentFolder::localPath(fileName);
        const auto file = files.find(fileName.toStdString());
        // The true size when the server has the file, otherwise "0". It is looked up at call time,
        // so changes to `files` must come before the row is built.
        r.fileSize = file == files.end() ? "0" : QString::number(file->second.size());
        r.volumePlayRange = R"([{"from":"0","to":"10"}])";
        // Filled in so that tests can see it come back empty from the database.
        r.htmlContent = "<p>dropped</p>";
        return r;
    }

    // Starts a batch and runs the event loop until its end callback arrives. A failed ASSERT here
    // leaves only this helper, so the test's own checks still run after a timeout.
    void runBatch(const QList<ContentModel>& rows, const QString& action = QString()) {
        bool done = false;
        m_manager->downloadFilesSequentially(rows, action, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }, 30'000)) << "the batch did not end";
    }

    QString inPlace(const QString& name) const { return ContentFolder::localPath(name); }
    // Partial files left behind.
    std::vector<QString> leftovers() const {
        std::vector<QString> names;
        // Hidden files are listed too, so a partial file with a leading dot would not go
        // unnoticed.
        for (const QString& n :
             QDir(ContentFolder::partialPath()).entryList(QDir::Files | QDir::Hidden)) {
            names.push_back(n);
        }
        return names;
    }
    static void writeFile(const QString& path, const QByteArray& bytes) {
        // Creates the parent folder first, since QFile does not, so tests can write into the
        // content folder before anything else has made it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    std::vector<QString> noticeIds() const {
        std::vector<QString> ids;
        for (const Notice& n : notices) {
            ids.push_back(n.contentId);
        }
        return ids;
    }

    QTemporaryDir m_data;
    LocalDataBase m_db;
    HttpsFakeServer m_server;
    std::unique_ptr<DownloadManager> m_manager;

    // The seeds differ so that no two files share content. b.mp4 is much larger than the others,
    // which leaves room to cut it in the middle.
    std::map<std::string, std::string> files{
        {"a.png", bytesOf(3000, 1)}, {"b.mp4", bytesOf(200'000, 2)}, {"c.pdf", bytesOf(5000, 3)}};
    std::map<std::string, int> failWith;
    std::map<std::string, size_t> cutAfter;
    int hits(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_hitsMutex);
        // A name never asked for reads as 0; the lookup adds it to the map, which is why this
        // method is not const.
        return m_hits[name];
    }
    std::mutex m_hitsMutex;
    std::map<std::string, int> m_hits;
    std::function<void(const std::string&)> beforeAnswer;
    bool chunked = false;

    std::vector<QString> activities;
    std::vector<Notice> notices;
    std::vector<QString> statusLines;
    std::vector<QString> progressLines;
    std::vector<QString> speedLines;
};

// Drops the empty entries recorded when the status line is cleared, so tests can compare the named
// files in order without depending on when or how often that happens.
std::vector<QString> downloading(const std::vector<QString>& lines) {
    std::vector<QString> out;
    for (const QString& l : lines) {
        if (!l.isEmpty()) {
            out.push_back(l);
        }
    }
    return out;
}

// Three files, no failures. The status line shows the number of the file being fetched over the
// batch size, and both counters are back at zero when the end callback has run, because nothing is
// left to carry over.
TEST_F(DownloadManagerTest, FetchesABatchInOrderAndStoresAndAnnouncesEachRow) {
    runBatch({row("a", "a.png"), row("b", "b.mp4", "VIDEO"), row("c", "c.pdf", "PDF")});

    EXPECT_EQ(downloading(statusLines),
              (std::vector<QString>{"Downloading: a.png 1/3", "Downloading: b.mp4 2/3",
                                    "Downloading: c.pdf 3/3"}));
    EXPECT_EQ(m_manager->downloadDone(), 0);
    EXPECT_EQ(m_manager->downloadTotal(), 0);
    // The end of the batch does not promise that the overlay is already empty, so the clearing is
    // waited for.
    ASSERT_TRUE(waitFor([&] { return m_manager->downloadStatusText().isEmpty(); }));
    EXPECT_EQ(m_manager->downloadProgressText(), "");
    EXPECT_EQ(m_manager->downloadSpeedText(), "");
    ASSERT_FALSE(progressLines.empty());
    // Only the final percentage is checked; the values before it depend on how the data happens to
    // arrive.
    EXPECT_TRUE(std::find(progressLines.begin(), progressLines.end(), "Progress: 100.00%") !=
                progressLines.end());

    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(readFile(inPlace(QString::fromStdString(name))), bytes) << name;
    }
    EXPECT_TRUE(leftovers().empty());
    // Notices must follow the order of the rows, since a row is announced as its file completes.
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"a", "b", "c"}));
    EXPECT_EQ(notices[1].fileFormat, "VIDEO");
    EXPECT_EQ(notices[1].partitionId, "p1");
    EXPECT_EQ(notices[1].scheduleId, "s1");
    EXPECT_EQ(notices[1].scheduleTimeStamp, "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(notices[1].action, "");
    EXPECT_EQ(activities, (std::vector<QString>{"Content Downloaded a", "Content Downloaded b",
                                                "Content Downloaded c"}));

    const QList<ContentModel> stored = m_db.singleContent("b");
    ASSERT_EQ(stored.size(), 1);
    // The stored row must equal the one handed in field by field, with htmlContent as the single
    // exception. The volumePlayRange text has to survive unchanged as well.
    ContentModel expected = row("b", "b.mp4", "VIDEO");
    expected.htmlContent = "";
    EXPECT_EQ(stored.first(), expected);
}

// A simulated player keeps no content: every file is fetched whole, stored and announced as
// usual, then emptied; the empty file keeps its place, so the next ingestion does not fetch it
// again.
TEST_F(DownloadManagerTest, DiscardedBodiesAreFetchedWholeThenEmptiedAndNotFetchedAgain) {
    // Replaces the manager from SetUp with one that empties files after storing them.
    makeManager(true);
    runBatch({row("a", "a.png"), row("b", "b.mp4", "VIDEO")});
    ASSERT_TRUE(waitFor([&] { return m_manager->downloadStatusText().isEmpty(); }));
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"a", "b"}));
    EXPECT_EQ(activities, (std::vector<QString>{"Content Downloaded a", "Content Downloaded b"}));
    for (const QString& name : {QStringLiteral("a.png"), QStringLiteral("b.mp4")}) {
        EXPECT_TRUE(QFileInfo::exists(inPlace(name))) << name.toStdString();
        EXPECT_EQ(QFileInfo(inPlace(name)).size(), 0) << name.toStdString();
    }
    // Two files, two requests. The second batch must add none even though the files on disk have 0
    // bytes and the rows describe 3000 and 200,000: being present is what counts, not the size.
    const size_t requests = m_server.requestCount();
    EXPECT_EQ(requests, 2u);
    runBatch({row("a", "a.png"), row("b", "b.mp4", "VIDEO")});
    EXPECT_EQ(m_server.requestCount(), requests);
}

TEST_F(DownloadManagerTest, AFailedFileIsNeitherStoredNorAnnouncedAndTheCountersCarryOver) {
    // The counter moves only on success. a.png is shown as 1/3 and succeeds, b.mp4 is shown as 2/3
    // and fails, so c.pdf is shown as 2/3 again and the batch ends with 2 done out of 3.
    failWith["b.mp4"] = 500;
    runBatch({row("a", "a.png"), row("b", "b.mp4", "VIDEO"), row("c", "c.pdf", "PDF")}, "update");

    EXPECT_EQ(downloading(statusLines),
              (std::vector<QString>{"Downloading: a.png 1/3", "Downloading: b.mp4 2/3",
                                    "Downloading: c.pdf 2/3"}));
    EXPECT_EQ(m_manager->downloadDone(), 2);
    EXPECT_EQ(m_manager->downloadTotal(), 3);
    EXPECT_FALSE(QFileInfo::exists(inPlace("b.mp4")));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(m_db.singleContent("b").isEmpty());
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"a", "c"}));
    // The action given to the batch is passed on unchanged in its notices.
    EXPECT_EQ(notices[0].action, "update");
    EXPECT_EQ(activities,
              (std::vector<QString>{"Content Downloaded a", "Error Downloading Content b",
                                    "Content Downloaded c"}));

    // The next batch counts on from the carried counters and clears them once it catches up.
    failWith.clear();
    statusLines.clear();
    runBatch({row("b", "b.mp4", "VIDEO")});
    // The left number goes on from the 2 carried over, giving 3, while the right one is the size
    // of this batch alone, giving 1. With that file in, nothing is missing any more and both
    // counters return to zero.
    EXPECT_EQ(downloading(statusLines), (std::vector<QString>{"Downloading: b.mp4 3/1"}));
    EXPECT_EQ(m_manager->downloadDone(), 0);
    EXPECT_EQ(m_manager->downloadTotal(), 0);
    EXPECT_EQ(readFile(inPlace("b.mp4")), files["b.mp4"]);
}

// Gives the download fixture a status code as parameter, so that each code runs as a test of its
// own with a fresh database and folder.
class DownloadStatusTest : public DownloadManagerTest, public ::testing::WithParamInterface<int> {};

// Any answer but 200 fails, whatever its body: an error page never becomes content.
TEST_P(DownloadStatusTest, AnAnswerOtherThan200StoresNothing) {
    const int status = GetParam();
    // Every status comes with a readable body, so a manager that looked only at whether data
    // arrived would store the error page as a picture.
    m_server.on("GET", "/files/odd.png", [status](const httplib::Request&, httplib::Response& r) {
        r.status = status;
        r.set_content("<html>not the picture</html>", "text/html");
    });
    ContentModel odd = row("odd", "odd.png");
    odd.fileSize = "0";
    runBatch({odd});
    EXPECT_FALSE(QFileInfo::exists(inPlace("odd.png")));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(m_db.singleContent("odd").isEmpty());
    EXPECT_EQ(activities, (std::vector<QString>{"Error Downloading Content odd"}));
}

// The list includes success codes such as 201 and 206 on purpose: a check for "any 2xx" or "below
// 400" would pass the later values and fail here.
INSTANTIATE_TEST_SUITE_P(Statuses, DownloadStatusTest,
                         ::testing::Values(201, 203, 206, 304, 401, 403, 404, 500, 502));

TEST_F(DownloadManagerTest, OnlyMediaKindsAreFetched) {
    QList<ContentModel> rows;
    for (const char* kind :
         {"TEMPLATE_HTML_URL", "WEBURL", "YOUTUBE", "CLOCK", "WEATHER", "RSSFEED", "UNKNOWN", ""}) {
        // The rows all name a.png, which the server could deliver and which is not on disk, so the
        // kind alone can be the reason that nothing is requested. An empty kind counts as not
        // fetchable too.
        rows.append(row(QString("id-") + kind, "a.png", kind));
    }
    runBatch(rows);
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(statusLines.empty());

    // The counterpart: a template with HTML content does have a file behind it, so its row is
    // fetched and announced.
    runBatch({row("t", "c.pdf", "TEMPLATE_HTML_CONTENT")});
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"t"}));
}

TEST_F(DownloadManagerTest, AFilePresentAtTheFirstPassIsLeftAlone) {
    // The folder has to exist before QFile can create a file in it.
    ContentFolder::ensure();
    QFile present(inPlace("a.png"));
    ASSERT_TRUE(present.open(QIODevice::WriteOnly));
    // Differs from what the server holds for a.png, so an overwrite would show in the last check.
    present.write("already here");
    present.close();

    runBatch({row("a", "a.png")});
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_TRUE(notices.empty());
    // A file found before the batch begins takes its row out of the batch altogether: no request,
    // no notice and no stored row.
    EXPECT_TRUE(m_db.singleContent("a").isEmpty());
    EXPECT_EQ(readFile(inPlace("a.png")), "already here");
}

TEST_F(DownloadManagerTest, AFileThatAppearsBetweenThePassesIsStoredWithoutCounting) {
    // While a.png is being served, c.pdf turns up in the content folder.
    beforeAnswer = [this](const std::string& name) {
        if (name == "a.png") {
            // Runs while the batch waits for a.png, so c.pdf is missing when the batch is planned
            // and present when its turn comes.
            QFile appeared(inPlace("c.pdf"));
            if (appeared.open(QIODevice::WriteOnly)) {
                appeared.write(QByteArray::fromStdString(files["c.pdf"]));
            }
        }
    };
    runBatch({row("a", "a.png"), row("c", "c.pdf", "PDF")});
    EXPECT_EQ(hits("c.pdf"), 0);
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"a", "c"}));
    // Unlike a file present from the start, this one was already part of the batch, so its row is
    // stored and announced although nothing was fetched.
    EXPECT_EQ(m_db.singleContent("c").size(), 1);
    // Both files were counted into the total, but only a.png was downloaded, which leaves 1 of 2
    // in the counters.
    EXPECT_EQ(m_manager->downloadDone(), 1);
    EXPECT_EQ(m_manager->downloadTotal(), 2);
}

// The described size is a description: a file one byte shorter (a new version of an image, the
// row still describing the old one) or longer is whole when its framing says so.
TEST_F(DownloadManagerTest, ABodyOfAnotherLengthThanDescribedIsKept) {
    // a.png has 3000 bytes and is described as 3001, c.pdf has 5000 and is described as 4999. Both
    // replies carry their own correct length, and that is what decides whether a body is complete.
    ContentModel shorter = row("a", "a.png");
    shorter.fileSize = QString::number(files["a.png"].size() + 1);
    ContentModel longer = row("c", "c.pdf", "PDF");
    longer.fileSize = QString::number(files["c.pdf"].size() - 1);
    runBatch({shorter, longer});
    EXPECT_EQ(readFile(inPlace("a.png")), files["a.png"]);
    EXPECT_EQ(readFile(inPlace("c.pdf")), files["c.pdf"]);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"a", "c"}));
    EXPECT_EQ(activities, (std::vector<QString>{"Content Downloaded a", "Content Downloaded c"}));
    EXPECT_EQ(m_db.singleContent("a").size(), 1);
}

// A content update: the file is fetched again although one of its name is present (a re-upload),
// once for all its rows, and replaces the old one only when whole.
TEST_F(DownloadManagerTest, AnUpdateFetchesAFilePresentUnderTheSameNameAgain) {
    // Old content that differs from the server's, so the checks can tell a replaced file from one
    // left alone.
    writeFile(inPlace("a.png"), "the old picture");
    writeFile(inPlace("c.pdf"), "the old document");
    failWith["c.pdf"] = 500;
    bool done = false;
    // Called directly because runBatch() has no parameter for the fetch mode. Fetch::Always is
    // what makes the manager ask for files that are already in place.
    m_manager->downloadFilesSequentially(
        {row("a", "a.png", "IMAGE", "left"), row("a", "a.png", "IMAGE", "right"),
         row("c", "c.pdf", "PDF")},
        "update", [&] { done = true; }, DownloadManager::Fetch::Always);
    ASSERT_TRUE(waitFor([&] { return done; }, 30'000));

    // The two a.png rows differ only in partition and share one request, yet each gets its own
    // notice below. The failed c.pdf gets none, although its old file is still there.
    EXPECT_EQ(hits("a.png"), 1);
    EXPECT_EQ(readFile(inPlace("a.png")), files["a.png"]);
    EXPECT_EQ(readFile(inPlace("c.pdf")), "the old document");  // a failed fetch changes nothing
    EXPECT_TRUE(leftovers().empty());
    std::vector<QString> announced;
    for (const Notice& n : notices) {
        announced.push_back(n.contentId + "/" + n.partitionId + "/" + n.action);
    }
    EXPECT_EQ(announced, (std::vector<QString>{"a/left/update", "a/right/update"}));
}

// The disk reserve, with a free-space figure given: a file whose described size would eat into
// it is not even asked for, and is fetched by a later batch once there is room.
TEST_F(DownloadManagerTest, AFileThatWouldLeaveTooLittleDiskIsSkippedAndTriedAgainLater) {
    // The limits are shared by the whole process, so they are saved here and put back at the end;
    // otherwise later tests would run with this test's figures.
    const DownloadLimits before = DownloadLimits::current();
    // Shared with the function stored in the limits, so the test can change the free space later
    // without setting the limits again.
    auto available = std::make_shared<std::atomic<qint64>>(200'000);
    DownloadLimits limits = before;
    // 200,000 free less 196,000 reserved leaves 4000 bytes to use: enough for 3000, too little for
    // 5000.
    limits.reserveBytes = 196'000;  // room for a.png (3000 bytes), not for c.pdf (5000)
    limits.diskSpace = [available](const QString&) {
        return DownloadLimits::DiskSpace{available->load(), 10'000'000};
    };
    DownloadLimits::set(limits);

    // The file that does not fit comes first, which also shows that skipping it does not end the
    // batch.
    runBatch({row("c", "c.pdf", "PDF"), row("a", "a.png")});
    EXPECT_EQ(hits("c.pdf"), 0);
    EXPECT_FALSE(QFileInfo::exists(inPlace("c.pdf")));
    EXPECT_TRUE(m_db.singleContent("c").isEmpty());
    EXPECT_EQ(activities,
              (std::vector<QString>{"Error Downloading Content c", "Content Downloaded a"}));

    *available = 1'000'000;
    // Now 1,000,000 less 196,000 leaves 804,000 bytes, so the same row goes through. A skipped
    // file leaves nothing behind that would stop a later try.
    runBatch({row("c", "c.pdf", "PDF")});
    EXPECT_EQ(readFile(inPlace("c.pdf")), files["c.pdf"]);
    EXPECT_EQ(m_db.singleContent("c").size(), 1);
    DownloadLimits::set(before);
}

// A server that trickles is cut once its rate stays under the floor; the batch goes on.
TEST_F(DownloadManagerTest, ATricklingFileIsCutAndTheFilesAfterItArrive) {
    const DownloadLimits before = DownloadLimits::current();
    DownloadLimits limits = before;
    // The floor is 65,536 bytes a second, judged over 1.5 seconds, which keeps the test short.
    limits.minRateBytesPerSecond = 64 * 1024;
    limits.rateWindowMs = 1500;
    DownloadLimits::set(limits);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    m_server.on("GET", "/files/slow.mp4", [stop](const httplib::Request&, httplib::Response& r) {
        // Announces 1,048,576 bytes but sends 512 about every 100 ms, roughly 5000 bytes a second
        // and far below the floor. Data keeps arriving all the time, so a timeout on silence alone
        // would not end this transfer.
        r.set_content_provider(1 << 20, "video/mp4",
                               [stop](size_t, size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   const std::string piece(512, 's');
                                   // Ends the reply when the test sets the flag or the client has
                                   // gone. The flag is shared because the provider can still be
                                   // running on a server thread after the batch has moved on.
                                   return !*stop && sink.write(piece.data(), piece.size());
                               });
    });
    runBatch({row("s", "slow.mp4", "VIDEO"), row("a", "a.png")});
    *stop = true;
    EXPECT_EQ(activities,
              (std::vector<QString>{"Error Downloading Content s", "Content Downloaded a"}));
    EXPECT_FALSE(QFileInfo::exists(inPlace("slow.mp4")));
    EXPECT_EQ(readFile(inPlace("a.png")), files["a.png"]);
    EXPECT_TRUE(leftovers().empty());
    DownloadLimits::set(before);
}

// After an ingestion: what a stored row, a running batch or a partition on screen needs stays;
// the rest of the content folder and partial files left by an earlier run go; nothing outside
// the folder is touched, also through a link.
TEST_F(DownloadManagerTest, TheSweepKeepsWhatIsNeededAndDeletesTheRest) {
    // Of these five, stored.png is kept by its database row and held.png by the partition on
    // screen. The other three, b.mp4 among them, have no claim in this test and must go.
    for (const char* name : {"stored.png", "held.png", "orphan.png", "orphan.png.part", "b.mp4"}) {
        writeFile(inPlace(name), "bytes");
    }
    writeFile(ContentFolder::partialPath() + "left-by-a-crash.png", "half");
    const QString outside = m_data.filePath("settings.json");
    writeFile(outside, "{\"keep\": true}");
    // The sweep must remove the link itself and leave the file it points to as it was.
    ASSERT_TRUE(QFile::link(outside, inPlace("link.png")));
    ASSERT_TRUE(QDir().mkpath(inPlace("sub")));
    m_db.insertContent(row("stored", "stored.png"));
    ContentFilesInUse onScreen;
    // A partition may hold web addresses next to file paths; they must not disturb the sweep.
    onScreen.hold({inPlace("held.png"), "https://example.org/page"});
    // a.png is being fetched by a batch (the server holds it back), c.pdf waits behind it.
    std::atomic<bool> release{false};
    beforeAnswer = [&](const std::string& name) {
        // Holds back a.png only, and for 10 seconds at most, so a failing test cannot block the
        // server for good.
        for (int i = 0; i < 1000 && name == "a.png" && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    bool done = false;
    m_manager->downloadFilesSequentially({row("a", "a.png"), row("c", "c.pdf", "PDF")}, "",
                                         [&] { done = true; });
    // Busy, and its partial file opened (the transfer opens it just after it counts as busy).
    ASSERT_TRUE(waitFor([&] {
        return FileTransfer::isBusy(inPlace("a.png")) &&
               QFileInfo::exists(ContentFolder::partialPath() + "a.png");
    }));

    // The five are orphan.png, orphan.png.part, b.mp4, link.png and the partial file
    // left-by-a-crash.png. The sub folder is neither counted nor removed.
    EXPECT_EQ(m_manager->sweepContentFolder(), 5);
    EXPECT_EQ(QDir(Paths::contentDir())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList({"held.png", "stored.png", "sub"}));
    // The partial a.png belongs to the running transfer and has to survive; deleting it would
    // break the download that is checked further down.
    EXPECT_EQ(QDir(ContentFolder::partialPath()).entryList(QDir::Files), QStringList{"a.png"});
    EXPECT_EQ(readFile(outside), "{\"keep\": true}");

    release = true;
    ASSERT_TRUE(waitFor([&] { return done; }, 30'000));
    EXPECT_EQ(readFile(inPlace("a.png")), files["a.png"]);
    EXPECT_EQ(readFile(inPlace("c.pdf")), files["c.pdf"]);
    // Once the partition lets it go, the held file goes with the next sweep; the rows the batch
    // stored keep theirs.
    onScreen.release();
    // Only held.png goes this time. a.png and c.pdf now have rows of their own, stored by the
    // batch, and stored.png still has its row.
    EXPECT_EQ(m_manager->sweepContentFolder(), 1);
    EXPECT_EQ(QDir(Paths::contentDir()).entryList(QDir::Files),
              QStringList({"a.png", "c.pdf", "stored.png"}));
}

TEST_F(DownloadManagerTest, ATransferCutInTheMiddleLeavesNothingAndIsFetchedAgainNextTime) {
    // The server announces 200,000 bytes and closes after 70,000, so the transfer ends early
    // without any error status.
    cutAfter["b.mp4"] = 70'000;
    runBatch({row("b", "b.mp4", "VIDEO")});
    EXPECT_FALSE(QFileInfo::exists(inPlace("b.mp4")));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(activities, (std::vector<QString>{"Error Downloading Content b"}));

    // The second try works only because the first left no file in place: a short b.mp4 in the
    // content folder would count as present and never be fetched again.
    cutAfter.clear();
    runBatch({row("b", "b.mp4", "VIDEO")});
    EXPECT_EQ(readFile(inPlace("b.mp4")), files["b.mp4"]);
    EXPECT_EQ(noticeIds(), (std::vector<QString>{"b"}));
}

TEST_F(DownloadManagerTest, WithoutAnnouncedLengthOnlyTheStatusLineShows) {
    // Without a Content-Length there is no total to work out a percentage from. The row does
    // describe a size, but the manager must not use it in its place.
    chunked = true;
    runBatch({row("b", "b.mp4", "VIDEO")});
    EXPECT_EQ(readFile(inPlace("b.mp4")), files["b.mp4"]);
    EXPECT_EQ(downloading(statusLines), (std::vector<QString>{"Downloading: b.mp4 1/1"}));
    // The lists record each change, so empty means that the progress and speed texts never changed
    // during the transfer, not just that they ended up blank.
    EXPECT_TRUE(progressLines.empty());
    EXPECT_TRUE(speedLines.empty());
}

TEST_F(DownloadManagerTest, OverlappingBatchesFetchASharedFileOnce) {
    // The server holds a.png back until both batches have started.
    std::atomic<bool> release{false};
    beforeAnswer = [&](const std::string& name) {
        if (name == "a.png") {
            // Waits 5 seconds at most, so the server is not held for good if the test fails before
            // releasing it.
            for (int i = 0; i < 500 && !release; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    };
    int ended = 0;
    m_manager->downloadFilesSequentially({row("a1", "a.png", "IMAGE", "left")}, "",
                                         [&] { ++ended; });
    // The second batch may start only once the first is fetching a.png; otherwise the two would
    // not overlap on that file.
    ASSERT_TRUE(waitFor([&] { return FileTransfer::isBusy(inPlace("a.png")); }));
    m_manager->downloadFilesSequentially(
        {row("a2", "a.png", "IMAGE", "right"), row("c", "c.pdf", "PDF")}, "", [&] { ++ended; });
    // Let the second batch reach the shared file while the first still holds it.
    waitFor([] { return false; }, 300);
    // The second batch works in order and is waiting for a.png, so it must not have moved on to
    // c.pdf yet.
    EXPECT_EQ(hits("c.pdf"), 0);
    release = true;
    ASSERT_TRUE(waitFor([&] { return ended == 2; }, 30'000));

    // The waiting batch uses the file the first one fetched, and each batch still stores and
    // announces its own row.
    EXPECT_EQ(hits("a.png"), 1);
    EXPECT_EQ(readFile(inPlace("a.png")), files["a.png"]);
    EXPECT_EQ(m_db.singleContent("a1").size(), 1);
    EXPECT_EQ(m_db.singleContent("a2").size(), 1);
    std::vector<QString> ids = noticeIds();
    // Sorted because the order in which the two batches finish their rows is not fixed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<QString>{"a1", "a2", "c"}));
}

TEST_F(DownloadManagerTest, RowsSharingAFileInOneBatchAreAllStoredWithOneFetch) {
    // One file in two partitions and in two occurrences of the schedule, at different places.
    ContentModel left = row("a", "a.png", "IMAGE", "left");
    // Different positions for the same content, so a row overwritten by its sibling would show in
    // the position read back below.
    left.position = 2;
    ContentModel right = row("a", "a.png", "IMAGE", "right");
    right.position = 0;
    ContentModel later = row("a", "a.png", "IMAGE", "left");
    later.scheduleTimeStamp = "2024-01-02T00:00:00.000Z";
    runBatch({left, right, later, row("c", "c.pdf", "PDF")});

    EXPECT_EQ(hits("a.png"), 1);
    // Four rows but two different files, so the total is 2: the counters follow files, not rows.
    EXPECT_EQ(downloading(statusLines),
              (std::vector<QString>{"Downloading: a.png 1/2", "Downloading: c.pdf 2/2"}));
    // Every file arrived, so the counters start again from zero.
    EXPECT_EQ(m_manager->downloadTotal(), 0);
    EXPECT_EQ(m_manager->downloadDone(), 0);
    const QList<ContentModel> stored = m_db.singleContent("a");
    // All three rows share an id and are kept apart by partition and time stamp, so storing one
    // must not replace another.
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(m_db.queryContentList("s1", "2024-01-01T00:00:00.000Z", "left").first().position, 2);
    EXPECT_EQ(m_db.queryContentList("s1", "2024-01-01T00:00:00.000Z", "right").size(), 1);
    EXPECT_EQ(m_db.queryContentList("s1", "2024-01-02T00:00:00.000Z", "left").size(), 1);
    std::vector<QString> announced;
    for (const Notice& n : notices) {
        // The first ten characters of the time stamp are its date, enough to tell the two
        // occurrences apart.
        announced.push_back(n.contentId + "/" + n.partitionId + "@" + n.scheduleTimeStamp.left(10));
    }
    EXPECT_EQ(announced, (std::vector<QString>{"a/left@2024-01-01", "a/right@2024-01-01",
                                               "a/left@2024-01-02", "c/p1@2024-01-01"}));
}

TEST_F(DownloadManagerTest, AFileThatFailsIsNotFetchedAgainForItsOtherRows) {
    failWith["a.png"] = 500;
    runBatch({row("a", "a.png", "IMAGE", "left"), row("a", "a.png", "IMAGE", "right")});
    // The second row must accept the failure of the first instead of asking the server again
    // within the same batch.
    EXPECT_EQ(hits("a.png"), 1);
    EXPECT_TRUE(m_db.singleContent("a").isEmpty());
    EXPECT_TRUE(notices.empty());
    // One file for two rows gives a total of 1. It did not arrive, so nothing is done and the
    // counters stay as they are for the next batch.
    EXPECT_EQ(m_manager->downloadTotal(), 1);
    EXPECT_EQ(m_manager->downloadDone(), 0);
}

TEST_F(DownloadManagerTest, ContentJsonKeepsTheColumnOrderAndDropsHtmlContent) {
    ContentModel r = row("a", "a.png");
    // A raw string, so the path holds single backslashes.
    r.fileLocalPath = R"(D:\DigitalSignage\a.png)";
    r.isSupportContent = true;
    // Parsed into ordered JSON because the plain type sorts its keys, which would hide the order
    // this test is about.
    const nlohmann::ordered_json json =
        nlohmann::ordered_json::parse(DownloadManager::createContentJson(r).toStdString());
    std::vector<std::string> keys;
    for (const auto& item : json.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expectedKeys{"contentId",
                                                "scheduleTimeStamp",
                                                "contentName",
                                                "partitionId",
                                                "fileName",
                                                "fileType",
                                                "fileLocalPath",
                                                "fileFormat",
                                                "scheduleId",
                                                "scheduleName",
                                                "url",
                                                "signedUrl",
                                                "fileSize",
                                                "duration",
                                                "transition",
                                                "startTransition",
                                                "endTransition",
                                                "volume",
                                                "isSupportContent",
                                                "htmlUrl",
                                                "scriptUrl",
                                                "latitude",
                                                "longitude",
                                                "temperature",
                                                "backgroundColor",
                                                "textColor",
                                                "timeZone",
                                                "rssDisplayType",
                                                "rssFeedUrl",
                                                "htmlContent",
                                                "htmlStyle",
                                                "templateContent",
                                                "contentAction",
                                                "volumePlayRangeType",
                                                "volumePlayRange",
                                                "orientation",
                                                "position"};
    // Compared as a sequence: a key added, dropped or moved in createContentJson() fails here.
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(json["htmlContent"], "");
    // Also a raw string: after parsing, each backslash of the path has become two. The doubling is
    // therefore part of the value, on top of JSON's own escaping.
    EXPECT_EQ(json["fileLocalPath"], R"(D:\\DigitalSignage\\a.png)");
    EXPECT_EQ(json["isSupportContent"], true);
    // Stays a string that contains JSON; it is not unfolded into a nested array.
    EXPECT_EQ(json["volumePlayRange"], R"([{"from":"0","to":"10"}])");
}

TEST_F(DownloadManagerTest, TheWipeEmptiesTheContentFolderButKeepsSubFolders) {
    ContentFolder::ensure();
    // Opening for writing is enough to create each file, and it is closed at the end of its loop
    // pass. The hidden file and the ".part" file are there to show that the wipe does not pick by
    // name.
    for (const char* name : {"a.png", "b.mp4", ".hidden", "c.pdf.part"}) {
        QFile f(inPlace(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkpath(inPlace("keep")));
    QFile nested(inPlace("keep/inner.png"));
    // A file one level down shows that the wipe does not descend into folders.
    ASSERT_TRUE(nested.open(QIODevice::WriteOnly));
    nested.close();

    DownloadManager::clearLocalStorage();
    // Hidden entries are included in the listing, so a surviving ".hidden" would be noticed.
    EXPECT_EQ(
        QDir(Paths::contentDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"keep"});
    EXPECT_TRUE(QFileInfo::exists(inPlace("keep/inner.png")));
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
