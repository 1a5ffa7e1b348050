// The background-image preference: its reply texts, the image file name, and a download that
// lands in place only when whole.

#ifdef TALVO_HAVE_HTTPLIB

#include "core/backend/preferences_image_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QDir>
#include <QFile>
#include <memory>

#include "backend_test_support.h"
#include "core/backend/download_limits.h"
#include "core/backend/file_transfer.h"
#include "core/backend/url_file_name.h"

namespace talvo::test {
namespace {

// An empty result stands for no usable name. The refusal has to look at the decoded segment, not
// the raw one: %2E%2E becomes .. and ..%2F..%2Fsettings.json gains real separators, so both give
// an empty name, as do a decoded backslash and a zero byte.
TEST(GetFilenameFromUrl, TakesTheLastDecodedSegmentAndRefusesNamesThatLeaveTheFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example/a/b/logo.png?X-Sig=abc&e=1", "logo.png"},
        {"https://cdn.example/a/My%20Logo.png", "My Logo.png"},
        {"https://cdn.example/a/%C3%A9t%C3%A9.jpg#frag", "\xC3\xA9t\xC3\xA9.jpg"},
        {"https://cdn.example/a/", ""},
        {"https://cdn.example", ""},
        {"https://cdn.example/a/..", ""},
        {"https://cdn.example/a/%2E%2E", ""},
        {"https://cdn.example/a/.", ""},
        {"https://cdn.example/a/..%2F..%2Fsettings.json", ""},
        {"https://cdn.example/a/x%5C..%5Cy.png", ""},
        {"https://cdn.example/a/x%00.png", ""},
        {"", ""},
    };
    for (const auto& [url, name] : cases) {
        EXPECT_EQ(getFilenameFromUrl(QString::fromUtf8(url)).toStdString(), name) << url;
    }
}

class PreferencesImageTest : public BackendFixture {
  protected:
    void SetUp() override {
        BackendFixture::SetUp();
        // The trailing slash matters: tests form full paths by plain appending, as in m_folder +
        // "logo.png". Only the path is set here, so a test that needs the folder beforehand makes
        // it itself.
        m_folder = m_dir.filePath(QStringLiteral("BackImage/"));
    }

    // Takes raw JSON for the value, not plain text, so the same helper can offer null, 42 or a
    // string; a caller with a string brings its own quotes.
    void offer(const std::string& signedUrlJson) {
        m_server.respond("GET", "/player/v1/company-preference", 200,
                         "{\"signedUrl\":" + signedUrlJson + "}");
    }
    // Already quoted for offer. The query lets a saved name of plain logo.png show that it was cut
    // off.
    std::string fileUrl(const std::string& name) const {
        return "\"" + m_server.baseUrl().toStdString() + "/files/" + name + "?sig=secret\"";
    }

    // Runs one manager until it has ended.
    void run(const QString& token = QStringLiteral("tok")) {
        PreferencesImageManager::Callbacks callbacks;
        callbacks.onMessage = [this](const QString& path) {
            m_events.push_back("message " + path);
        };
        callbacks.onExist = [this](const QString& path) { m_events.push_back("exist " + path); };
        callbacks.onError = [this](const QString& text) { m_events.push_back("error " + text); };
        PreferencesImageManager::Options options;
        // 500 ms is well under the 2 s sleep of the stalling handler further down, so the client
        // can give up before that server does.
        options.downloadTimeouts = {std::chrono::milliseconds(500), std::chrono::milliseconds(0)};
        PreferencesImageManager manager(token, playerUrl(), m_folder, callbacks, options);
        bool ended = false;
        // Connected before start, so an end signalled from within start itself would still be
        // seen.
        QObject::connect(&manager, &PreferencesImageManager::ended, [&] { ended = true; });
        manager.start();
        // A fatal assertion leaves just this helper. The calling test goes on, and its own checks
        // see the events gathered so far.
        ASSERT_TRUE(waitFor([&] { return ended; }));
    }

    // The image folder's files, and the partial files beside it.
    QStringList folderFiles() const {
        // Hidden files count too, so a dot-named leftover shows up. A folder that does not exist
        // lists as empty, so callers can check for no files without creating it.
        QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name :
             QDir(FileTransfer::partFolder(m_folder)).entryList(QDir::Files | QDir::Hidden)) {
            // The prefix keeps a leftover partial file apart from a finished one of the same name,
            // so a list equal to just logo.png also proves that no partial remains.
            names.append("partial/" + name);
        }
        return names;
    }

    QString m_folder;
    QStringList m_events;
};

TEST_F(PreferencesImageTest, DownloadsTheImageIntoPlaceUnderItsOwnName) {
    const std::string image(200 * 1024, 'p');
    m_server.respond("GET", "/files/logo.png", 200, image, "image/png");
    offer(fileUrl("logo.png"));
    run();
    EXPECT_EQ(m_events, QStringList{"message " + m_folder + "logo.png"});
    EXPECT_EQ(folderFiles(), QStringList{"logo.png"});
    QFile file(m_folder + "logo.png");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), image);
    const auto preference = requestsTo("/player/v1/company-preference");
    ASSERT_EQ(preference.size(), 1u);
    EXPECT_EQ(preference[0].header("Authorization"), "Bearer tok");
}

TEST_F(PreferencesImageTest, AnImageAlreadyInTheFolderIsNotFetchedAgain) {
    QDir().mkpath(m_folder);
    QFile existing(m_folder + "logo.png");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    // Three bytes that are no image: the file name alone decides that the image counts as present.
    existing.write("old");
    existing.close();
    offer(fileUrl("logo.png"));
    run();
    EXPECT_EQ(m_events, QStringList{"exist " + m_folder + "logo.png"});
    EXPECT_TRUE(requestsTo("/files/logo.png").empty());
}

// The reply status becomes the error text, so 404 gives "error 404". A 200 with an empty body is
// an error as well, but with empty text, which leaves the bare prefix and its trailing space.
TEST_F(PreferencesImageTest, FailureRepliesAreReportedAsTheyCame) {
    for (const int status : {401, 404, 400, 502, 500}) {
        m_events.clear();
        m_server.respond("GET", "/player/v1/company-preference", status, "{}");
        run();
        EXPECT_EQ(m_events, QStringList{"error " + QString::number(status)});
    }
    m_events.clear();
    m_server.respond("GET", "/player/v1/company-preference", 200, "");
    run();
    EXPECT_EQ(m_events, QStringList{"error "});
}

TEST_F(PreferencesImageTest, ARefusedConnectionIsNoInternet) {
    PreferencesImageManager::Callbacks callbacks;
    QString error;
    callbacks.onError = [&](const QString& text) { error = text; };
    PreferencesImageManager manager("t", "https://localhost:1/player/v1/", m_folder, callbacks, {});
    manager.start();
    ASSERT_TRUE(waitFor([&] { return manager.hasEnded(); }));
    EXPECT_EQ(error, "no_internet");
}

// These replies end the run with no event at all, not even an error. The address ending in a slash
// has no file name, ..%2Fsettings.json decodes to a name that leaves the folder, and 42 is no
// string. The list is not cleared between replies, so an event from an early one would fail the
// later checks too.
TEST_F(PreferencesImageTest, AReplyWithoutAUsableImageChangesNothing) {
    for (const std::string& reply :
         {std::string("null"), std::string("\"\""), "\"" + m_server.baseUrl().toStdString() + "/\"",
          "\"" + m_server.baseUrl().toStdString() + "/files/..%2Fsettings.json\"",
          std::string("42")}) {
        SCOPED_TRACE(reply);
        offer(reply);
        run();
        EXPECT_TRUE(m_events.isEmpty());
    }
    m_server.respond("GET", "/player/v1/company-preference", 200, "<html>");
    run();
    EXPECT_TRUE(m_events.isEmpty());
    EXPECT_TRUE(requestsTo("/files/..%2Fsettings.json").empty());
}

// Like every other download, the image comes over https only: a plain http address handed out
// by the backend is not fetched, although a server there would answer.
TEST_F(PreferencesImageTest, APlainHttpImageAddressIsNotFetched) {
    httplib::Server plain;
    std::atomic<int> asked{0};
    plain.Get("/logo.png", [&](const httplib::Request&, httplib::Response& r) {
        ++asked;
        r.set_content(std::string(1000, 'p'), "image/png");
    });
    // Bound before the thread starts, so the port is known for the offered address. The check
    // comes before the thread too: a fatal return past that point would destroy a joinable
    // std::thread, which terminates the process.
    const int port = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { plain.listen_after_bind(); });
    offer("\"http://127.0.0.1:" + std::to_string(port) + "/logo.png\"");
    run();
    // listen_after_bind keeps its thread until the server stops, so joining first would hang.
    plain.stop();
    serving.join();
    EXPECT_EQ(m_events, QStringList{"error error_downloading"});
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(folderFiles().isEmpty());
}

TEST_F(PreferencesImageTest, AFailedDownloadLeavesNothingInPlace) {
    struct Case {
        const char* name;
        HttpsFakeServer::Handler handler;
    };
    const Case cases[] = {
        {"404 page",
         [](const httplib::Request&, httplib::Response& r) {
             r.status = 404;
             r.set_content("<html>not found</html>", "text/html");
         }},
        {"cut in the middle",
         [](const httplib::Request&, httplib::Response& r) {
             r.set_content_provider(100000, "image/png",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                        // The provider is called again with the number of bytes
                                        // already sent: the first call writes 50000, the second
                                        // sees offset 50000 and returns false, which breaks off
                                        // the reply at half of its announced 100000.
                                        if (offset > 0) {
                                            return false;
                                        }
                                        const std::string half(50000, 'h');
                                        sink.write(half.data(), half.size());
                                        return true;
                                    });
         }},
        // Like every download, bounded when it announces no length (here 64 KiB).
        {"endless",
         [](const httplib::Request&, httplib::Response& r) {
             // A chunked reply carries no length, and this provider never signals its end. At 16
             // KiB a piece the 64 KiB limit is reached with the fourth and passed with the fifth;
             // once the client hangs up, write fails and the provider stops.
             r.set_chunked_content_provider("image/png", [](size_t, httplib::DataSink& sink) {
                 const std::string piece(16 * 1024, 'e');
                 return sink.write(piece.data(), piece.size());
             });
         }},
        {"stalls",
         [](const httplib::Request&, httplib::Response& r) {
             r.set_content_provider(100000, "image/png",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                        if (offset > 0) {
                                            std::this_thread::sleep_for(std::chrono::seconds(2));
                                            return false;
                                        }
                                        sink.write("abc", 3);
                                        return true;
                                    });
         }},
    };
    // The limits are shared state behind static calls, so the old ones are kept and put back at
    // the end; otherwise later tests in this process would run with the 64 KiB bound.
    const DownloadLimits limits = DownloadLimits::current();
    DownloadLimits bounded = limits;
    bounded.maxUnannouncedBytes = 64 * 1024;
    DownloadLimits::set(bounded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_events.clear();
        m_server.on("GET", "/files/logo.png", c.handler);
        offer(fileUrl("logo.png"));
        run();
        EXPECT_EQ(m_events, QStringList{"error error_downloading"});
        EXPECT_TRUE(folderFiles().isEmpty()) << folderFiles().join(",").toStdString();
    }
    // Reached after a failing case too: the loop itself holds EXPECT checks, and a fatal failure
    // inside run returns from run alone.
    DownloadLimits::set(limits);
}

TEST_F(PreferencesImageTest, TwoManagersNeverWriteTheSameImageAtOnce) {
    m_server.on("GET", "/files/logo.png", [](const httplib::Request&, httplib::Response& r) {
        // Holds the reply open for 300 ms, which gives the second manager time to meet an image
        // still being fetched.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r.set_content(std::string(1000, 'x'), "image/png");
    });
    offer(fileUrl("logo.png"));
    PreferencesImageManager::Callbacks callbacks;
    callbacks.onMessage = [this](const QString& path) { m_events.push_back("message " + path); };
    callbacks.onExist = [this](const QString& path) { m_events.push_back("exist " + path); };
    callbacks.onError = [this](const QString& text) { m_events.push_back("error " + text); };
    PreferencesImageManager first("t", playerUrl(), m_folder, callbacks, {});
    PreferencesImageManager second("t", playerUrl(), m_folder, callbacks, {});
    first.start();
    second.start();
    ASSERT_TRUE(waitFor([&] { return first.hasEnded() && second.hasEnded(); }));
    // The later manager either finds the image being fetched (and leaves it to the earlier one)
    // or already in place; it never fetches it a second time.
    EXPECT_EQ(requestsTo("/files/logo.png").size(), 1u);
    ASSERT_FALSE(m_events.isEmpty());
    EXPECT_EQ(m_events.front(), "message " + m_folder + "logo.png");
    EXPECT_LE(m_events.size(), 2);
    EXPECT_EQ(folderFiles(), QStringList{"logo.png"});
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
