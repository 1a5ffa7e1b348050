// The device and storage reports and the screenshot upload against an HTTPS fake backend.

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <optional>
#include <string>

#include "core/backend/content_folder.h"
#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/telemetry/device_reporter.h"
#include "core/telemetry/device_values.h"
#include "core/telemetry/snapshot_uploader.h"
#include "core/version.h"
#include "platform/secret_protector.h"
#include "platform/system_info.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {
namespace {

constexpr char kToken[] = "access-token-for-reports";

// The fields are public and optional so a test can change or remove a value after the reporter is
// built; the reporter reads them when a report is gathered. Eight times 1024 cubed bytes appears
// in the report as "8gb".
class FakeSystemInfo final : public SystemInfo {
  public:
    std::optional<quint64> physical = 8ULL * 1024 * 1024 * 1024;
    std::optional<quint64> virtualMemory = 12ULL * 1024 * 1024 * 1024;
    QString product = "OptiPlex 7090";
    // Total space comes first, then available space, as the storage report's expected body shows.
    // The path argument is ignored, so the same figures are given for any folder.
    std::optional<DiskSpace> disk = DiskSpace{500'000, 120'000};

    std::optional<quint64> totalPhysicalMemory() const override { return physical; }
    std::optional<quint64> totalVirtualMemory() const override { return virtualMemory; }
    QString productName() const override { return product; }
    std::optional<DiskSpace> diskSpace(const QString&) const override { return disk; }
};

class ReportsTest : public ::testing::Test {
  protected:
    // The steps depend on each other: the data folder, settings and token must be in place before
    // a report is sent, and the base URL is taken from the server once it has started.
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath("settings.json"),
                          makeSecretProtector(m_dir.filePath("keys")));
        CacheHelper::setString(prefs::kBearerToken, kToken);
        CacheHelper::setString(prefs::kId, "dev-1");
        // The fake backend speaks HTTPS, so the client needs the test authority's certificate file
        // before its first request.
        tls::setExtraCaFile(TestCa::shared().caFile());
        for (const char* path :
             {"/player/v1/devices/deviceInfo/", "/player/v1/devices/updateDeviceStorageInfo"}) {
            // The status is read anew for each request, so a test can have one send refused and
            // the next accepted. It is atomic because the handler may run on a server thread while
            // the test changes it.
            m_server.on("PATCH", path, [this](const httplib::Request&, httplib::Response& r) {
                r.status = m_status.load();
                r.set_content(R"({"ok":true})", "application/json");
            });
        }
        m_server.onPattern("PATCH", "/player/v1/snapshot/.*",
                           [this](const httplib::Request&, httplib::Response& r) {
                               r.status = m_status.load();
                               r.set_content(R"({"ok":true})", "application/json");
                           });
        m_server.start();
        AppConfig::create({.baseUrl = m_server.baseUrl() + "/player/v1/"});
    }
    void TearDown() override {
        // The server stops first because its handlers read m_status, which is declared after
        // m_server and so destroyed before it. The later calls reset settings that are shared by
        // the whole process and would otherwise reach the next test.
        m_server.stop();
        CacheHelper::close();
        tls::setExtraCaFile(QString());
        AppConfig::create({});
    }

    // Returns copies in the order received. The match is on the exact path, including the trailing
    // slash of the device report.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : m_server.requests()) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Sends the device report and waits for its answer; gives whether it was accepted.
    std::optional<bool> deviceReport(DeviceReporter& reporter, const DisplayMetrics& display) {
        std::optional<bool> answer;
        auto connection = QObject::connect(&reporter, &DeviceReporter::deviceReportAnswered,
                                           [&](bool accepted) { answer = accepted; });
        if (reporter.sendDevicesInfo(display)) {
            EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        }
        // The slot writes to a local variable by reference, so it must be disconnected before this
        // function returns; the reporter lives on and may answer again.
        QObject::disconnect(connection);
        return answer;
    }
    // Works like deviceReport, with the storage signal and the storage call.
    std::optional<bool> storageReport(DeviceReporter& reporter) {
        std::optional<bool> answer;
        auto connection = QObject::connect(&reporter, &DeviceReporter::storageReportAnswered,
                                           [&](bool accepted) { answer = accepted; });
        if (reporter.storageStatPatch()) {
            EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        }
        QObject::disconnect(connection);
        return answer;
    }

    QTemporaryDir m_dir;
    HttpsFakeServer m_server;
    std::atomic<int> m_status{200};
    FakeSystemInfo m_system;
};

TEST_F(ReportsTest, TheDeviceReportCarriesEveryValueAndSetsItsFlagWhenAccepted) {
    DeviceReporter reporter(m_system);
    // A width of 1920 over a height of 1080 is reported as "landscape".
    EXPECT_EQ(deviceReport(reporter, {1920, 1080, 1}), true);
    EXPECT_TRUE(reporter.deviceInfoStatus());
    EXPECT_FALSE(reporter.storageStatInfoStatus());

    const auto sent = requestsTo("/player/v1/devices/deviceInfo/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    // rfind with position 0 tests only the start of the value, so a suffix such as a charset is
    // allowed.
    EXPECT_EQ(sent[0].header("Content-Type").rfind("application/json", 0), 0u);
    // The whole body is compared as text, which fixes the field order and the sending of numbers
    // as quoted strings.
    EXPECT_EQ(sent[0].body, std::string(R"({"player_app_version":")") + version::kVersion +
                                R"(","brand":"OptiPlex 7090","hardware":"windows",)"
                                R"("total_physical_memory":"8gb","total_virtual_memory":"12gb",)"
                                R"("device_type":"Windows","orientation":"landscape",)"
                                R"("display_height_pixels":"1080","display_width_pixels":"1920",)"
                                R"("screen_size":"23","sdk_version":"0"})");
}

// The same reporter is used for both tries, so the second send shows that a refusal does not block
// a repeat. Both requests count, since the refused one also reached the server.
TEST_F(ReportsTest, ARefusedDeviceReportLeavesItsFlagForTheNextTry) {
    DeviceReporter reporter(m_system);
    m_status = 500;
    EXPECT_EQ(deviceReport(reporter, {1920, 1080, 1}), false);
    EXPECT_FALSE(reporter.deviceInfoStatus());
    m_status = 200;
    EXPECT_EQ(deviceReport(reporter, {1920, 1080, 1}), true);
    EXPECT_TRUE(reporter.deviceInfoStatus());
    EXPECT_EQ(requestsTo("/player/v1/devices/deviceInfo/").size(), 2u);
}

TEST_F(ReportsTest, AReportThatCannotBeGatheredIsNotSentAndDoesNotThrow) {
    DeviceReporter reporter(m_system);
    m_system.physical.reset();
    // Starts as true so that the false checked below can only come from the call.
    bool sent = true;
    EXPECT_NO_THROW(sent = reporter.sendDevicesInfo({1920, 1080, 1}));
    EXPECT_FALSE(sent);
    m_system.physical = 0;  // a size with no unit
    EXPECT_NO_THROW(sent = reporter.sendDevicesInfo({1920, 1080, 1}));
    EXPECT_FALSE(sent);

    // The device report depends on the memory size, the storage report on the disk figures; each
    // missing value stops its own report.
    m_system.disk.reset();
    EXPECT_NO_THROW(sent = reporter.storageStatPatch());
    EXPECT_FALSE(sent);
    // The condition never holds, so this waits out the full limit and gives a request sent by
    // mistake time to arrive before the count is checked.
    waitFor([] { return false; }, 200);
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_FALSE(reporter.deviceInfoStatus());
    EXPECT_FALSE(reporter.storageStatInfoStatus());
}

TEST_F(ReportsTest, TheStorageReportMeasuresTheContentFolder) {
    ContentFolder::ensure();
    // The two sizes add up to 1,024 bytes. Each file closes at the end of its round, so its bytes
    // are on disk before the folder is measured.
    for (const auto& [name, size] : {std::pair{"a.png", 1000}, std::pair{"b.pdf", 24}}) {
        QFile file(ContentFolder::localPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }
    // A file in a subfolder is not counted: with its 999 bytes the used storage would be 2023
    // instead of the expected 1024.
    ASSERT_TRUE(QDir(Paths::contentDir()).mkdir("sub"));
    QFile nested(ContentFolder::localPath("sub/c.png"));
    ASSERT_TRUE(nested.open(QIODevice::WriteOnly));
    nested.write(QByteArray(999, 'x'));
    // Closed by hand because the object lives until the end of the test, and buffered bytes might
    // otherwise not be written yet.
    nested.close();

    DeviceReporter reporter(m_system);
    m_status = 502;
    EXPECT_EQ(storageReport(reporter), false);
    EXPECT_FALSE(reporter.storageStatInfoStatus());
    m_status = 200;
    EXPECT_EQ(storageReport(reporter), true);
    EXPECT_TRUE(reporter.storageStatInfoStatus());

    const auto sent = requestsTo("/player/v1/devices/updateDeviceStorageInfo");
    // The 502 reply and the accepted one each left a request; the second is the one examined
    // below.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent[1].body, R"({"device_used_storage":"1024","device_total_storage":"500000",)"
                            R"("device_available_storage":"120000"})");
}

class SnapshotTest : public ReportsTest {
  protected:
    // The uploader is local and must stay alive until its callback has run, so the function waits
    // here. A timeout gives "none", which differs from the uploader's own "success" and "error".
    QString upload(const QString& path, const QString& requestId, const QString& device) {
        SnapshotUploader uploader;
        std::optional<QString> reply;
        uploader.fetchSnapShotNetworkCall(path, requestId, device,
                                          [&](const QString& r) { reply = r; });
        EXPECT_TRUE(waitFor([&] { return reply.has_value(); }));
        return reply.value_or("none");
    }
};

TEST_F(SnapshotTest, UploadsTheFileAsAMultipartForm) {
    ASSERT_TRUE(QDir().mkpath(Paths::screenshotDir()));
    const QString path = Paths::screenshotDir() + "/screenshot.png";
    // The image holds 8 signature bytes, 5,000 zero bytes and "end", 5,011 in all. Code that
    // treated it as a C string would stop at the first zero, and the missing tail would fail the
    // content check.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(5000, '\0') + "end";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png);
    file.close();

    EXPECT_EQ(upload(path, "42", "lobby"), "success");
    const auto sent = requestsTo("/player/v1/snapshot/42");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    // The boundary text may differ for each upload, so only the part before it is compared.
    EXPECT_EQ(sent[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    // The count is asserted before find, because the result of find is dereferenced without a
    // check against the end.
    ASSERT_EQ(sent[0].files.count("device"), 1u);
    EXPECT_EQ(sent[0].files.find("device")->second.content, "lobby");
    ASSERT_EQ(sent[0].files.count("snapshot_image"), 1u);
    const auto& image = sent[0].files.find("snapshot_image")->second;
    EXPECT_EQ(image.filename, "screenshot.png");
    EXPECT_EQ(image.content_type, "image/png");
    EXPECT_EQ(image.content, png.toStdString());
}

// A slash, question mark or hash in the id must be escaped, or it would change which address is
// called. A percent sign becomes %25, so "%2e%2e" cannot be decoded into "..", and é is sent as
// its two UTF-8 bytes, C3 and A9. The ids "." and ".." hold nothing to escape yet have a special
// meaning as path segments, so they are refused before sending.
TEST_F(SnapshotTest, TheRequestIdOfACommandIsSentAsOnePathSegment) {
    const QString path = m_dir.filePath("shot.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    struct Case {
        QString requestId;
        std::string target;  // "": nothing is sent
    };
    const std::vector<Case> cases{
        {"42", "/player/v1/snapshot/42"},
        {"../devices/activate", "/player/v1/snapshot/..%2Fdevices%2Factivate"},
        {"a?b=1#c", "/player/v1/snapshot/a%3Fb%3D1%23c"},
        {"%2e%2e", "/player/v1/snapshot/%252e%252e"},
        {QStringLiteral("caf\u00e9 1"), "/player/v1/snapshot/caf%C3%A9%201"},
        {"..", ""},
        {".", ""},
    };
    for (const Case& c : cases) {
        // Clearing the record in each round lets the size check below apply to this case alone.
        m_server.clearRequests();
        EXPECT_EQ(upload(path, c.requestId, "lobby"), c.target.empty() ? "error" : "success")
            << c.requestId.toStdString();
        // Takes the requests to every path, not just the expected one, so an id that led the
        // upload elsewhere would still be seen.
        const auto sent = m_server.requests();
        if (c.target.empty()) {
            EXPECT_TRUE(sent.empty()) << c.requestId.toStdString();
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.requestId.toStdString();
        // The target keeps the escapes as they were sent, which is what this test is about.
        EXPECT_EQ(sent[0].target, c.target);
    }
}

TEST_F(SnapshotTest, AFailedCaptureOrARefusedUploadAnswersError) {
    // The word "error" in place of a path stands for a failed capture; the uploader answers
    // "error" without contacting the server.
    EXPECT_EQ(upload("error", "42", "lobby"), "error");
    EXPECT_EQ(m_server.requestCount(), 0u);

    const QString path = m_dir.filePath("shot.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    m_status = 500;
    EXPECT_EQ(upload(path, "43", "lobby"), "error");
    // The refused upload did reach the server, and just once by the time the callback answered.
    EXPECT_EQ(requestsTo("/player/v1/snapshot/43").size(), 1u);
}

}  // namespace
}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
