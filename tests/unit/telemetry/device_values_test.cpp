// Device values, report bodies, the content folder's size and the Linux system information.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>
#include <string>

#include "core/telemetry/device_report.h"
#include "core/telemetry/device_values.h"
#include "core/telemetry/storage_report.h"
#include "platform/linux/linux_system_info.h"

namespace talvo::test {
namespace {

// Holds the telemetry code to exact expected results: value texts, request bodies, folder sizes
// and readings of system files. Two parameterised suites run tables of byte counts and displays
// through DeviceValues. message() supplies one filled record which the body and request tests
// share, so a changed field there changes what both must expect. The storage and system
// information tests build their input in temporary folders, and only the last test reads the
// machine it runs on. kGiB is the binary unit in which memory sizes are expected.
constexpr quint64 kGiB = 1024ULL * 1024 * 1024;

struct SizeCase {
    quint64 bytes;
    const char* text;
};

class FileSizeStringTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizeStringTest, UsesTheLargestUnitWithAWholePart) {
    EXPECT_EQ(DeviceValues::getFileSizeString(GetParam().bytes).toStdString(), GetParam().text);
}

// Units step by 1024, so 1000 and 1023 stay in bytes, and the count is rounded to a whole number
// within its unit. 1600 / 1024 = 1.56 gives "2kb", 25'275'953'152 bytes are about 23.54 GiB and
// give "24gb", and 1536 GiB = 1.5 TiB gives "2tb".
INSTANTIATE_TEST_SUITE_P(Sizes, FileSizeStringTest,
                         ::testing::Values(SizeCase{1, "1b"}, SizeCase{1000, "1000b"},
                                           SizeCase{1023, "1023b"}, SizeCase{1024, "1kb"},
                                           SizeCase{1600, "2kb"}, SizeCase{1048576, "1mb"},
                                           SizeCase{8 * kGiB, "8gb"}, SizeCase{16 * kGiB, "16gb"},
                                           SizeCase{25'275'953'152ULL, "24gb"},
                                           SizeCase{1536 * kGiB, "2tb"}));

TEST(DeviceValuesTest, ZeroBytesHasNoSizeText) {
    // Zero is an error for the caller to handle and not the text "0b".
    EXPECT_THROW(DeviceValues::getFileSizeString(0), std::invalid_argument);
}

TEST(DeviceValuesTest, RoundsNumberTextsHalfAwayFromZero) {
    EXPECT_EQ(DeviceValues::getDoubleToInt("22.9"), "23");
    EXPECT_EQ(DeviceValues::getDoubleToInt("1920.0"), "1920");
    EXPECT_EQ(DeviceValues::getDoubleToInt("2.5"), "3");
    EXPECT_EQ(DeviceValues::getDoubleToInt("-2.5"), "-3");
    // Cutting off the decimals would give 2879 here; a product of floating-point factors can fall
    // this little short of the whole number.
    EXPECT_EQ(DeviceValues::getDoubleToInt("2879.9999999999995"), "2880");
    // Text without a number throws, and so does empty text, so a caller never gets "0" for a value
    // that could not be read.
    EXPECT_THROW(DeviceValues::getDoubleToInt("wide"), std::invalid_argument);
    EXPECT_THROW(DeviceValues::getDoubleToInt(""), std::invalid_argument);
}

struct DisplayCase {
    const char* name;
    DisplayMetrics display;
    const char* width;
    const char* height;
    const char* inches;
    const char* orientation;
};

// GoogleTest finds this overload through the namespace of DisplayCase, so it must stay beside the
// type. Failures then show the case's name and not its raw bytes.
void PrintTo(const DisplayCase& c, std::ostream* out) {
    *out << c.name;
}

class DisplayValuesTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayValuesTest, PixelsInchesAndOrientation) {
    const DisplayCase& c = GetParam();
    EXPECT_EQ(DeviceValues::widthPx(c.display).toStdString(), c.width);
    EXPECT_EQ(DeviceValues::heightPx(c.display).toStdString(), c.height);
    EXPECT_EQ(DeviceValues::sizeInches(c.display).toStdString(), c.inches);
    EXPECT_EQ(DeviceValues::orientationFun(c.display).toStdString(), c.orientation);
}

// The display fields are logical width, logical height and scale. Pixels are multiplied by the
// scale: 1366 * 1.25 = 1707.5. The inches follow from the logical diagonal at 96 per inch: 1280 x
// 720 has a diagonal of about 1468.6, and 1468.6 / 96 gives 15.3 whatever the scale. Landscape
// needs a width greater than the height, so the square counts as portrait.
INSTANTIATE_TEST_SUITE_P(
    Displays, DisplayValuesTest,
    ::testing::Values(
        DisplayCase{"full_hd", {1920, 1080, 1}, "1920.0", "1080.0", "22.9", "landscape"},
        DisplayCase{"full_hd_upright", {1080, 1920, 1}, "1080.0", "1920.0", "22.9", "portrait"},
        DisplayCase{"scaled", {1280, 720, 1.5}, "1920.0", "1080.0", "15.3", "landscape"},
        DisplayCase{"fractional", {1366, 768, 1.25}, "1707.5", "960.0", "16.3", "landscape"},
        DisplayCase{"square", {1000, 1000, 1}, "1000.0", "1000.0", "14.7", "portrait"}),
    [](const ::testing::TestParamInfo<DisplayCase>& param) {
        // GoogleTest accepts only letters, digits and underscores in these names and wants each
        // one once, which limits what a new case may be called.
        return std::string(param.param.name);
    });

// The device id, the token and the base URL are filled in too, but the expected body holds none of
// them; the token and the base URL travel in the request's own fields.
DeviceReport::Message message() {
    DeviceReport::Message m;
    m.deviceId = "dev-1";
    m.deviceType = DeviceValues::devicesDetails();
    m.orientation = "landscape";
    m.physicalMemory = "8gb";
    m.virtualMemory = "10gb";
    m.hardware = DeviceValues::hardware();
    m.osVersion = DeviceValues::osVersionFun();
    m.sdkVersion = DeviceValues::sdkVersionFun();
    m.brand = "OptiPlex 7090";
    m.width = "1920";
    m.height = "1080";
    m.appVersion = "1.2.3";
    m.sizeInches = "23";
    m.bearerToken = "token-value";
    m.baseUrl = "https://b/player/v1/";
    return m;
}

TEST(DeviceReportTest, BodyKeepsItsKeyOrderAndLeavesEmptyValuesOut) {
    // Comparing the dumped text checks the order of the keys along with their values. The height
    // comes before the width, unlike the order in which message() sets them.
    EXPECT_EQ(DeviceReport::body(message()).dump(),
              R"({"player_app_version":"1.2.3","brand":"OptiPlex 7090","hardware":"windows",)"
              R"("total_physical_memory":"8gb","total_virtual_memory":"10gb",)"
              R"("device_type":"Windows","orientation":"landscape",)"
              R"("display_height_pixels":"1080","display_width_pixels":"1920",)"
              R"("screen_size":"23","sdk_version":"0"})");

    // The two cleared fields behave differently: an empty brand drops its key, while an empty app
    // version keeps its key, in first place, with an empty text.
    DeviceReport::Message sparse = message();
    sparse.brand.clear();
    sparse.appVersion.clear();
    const auto body = DeviceReport::body(sparse);
    EXPECT_EQ(body.begin().key(), "player_app_version");
    EXPECT_EQ(body["player_app_version"], "");
    EXPECT_FALSE(body.contains("brand"));
    EXPECT_FALSE(body.contains("os_version"));
}

TEST(DeviceReportTest, RequestsArePatchesWithTheTokenAndTheirPaths) {
    const http::Request device = DeviceReport::request(message());
    EXPECT_EQ(device.method, http::Method::Patch);
    EXPECT_EQ(device.baseUrl, "https://b/player/v1/");
    EXPECT_EQ(device.path, "devices/deviceInfo/");
    EXPECT_EQ(device.accessToken, "token-value");
    EXPECT_EQ(device.jsonBody.value_or(""), DeviceReport::body(message()).dump().c_str());

    // The values are used, total and available storage, then token and base URL. The sizes are
    // passed on as given: 1024 + 300 does not make 5000, and nothing corrects that.
    const http::Request storage =
        StorageReport::request({"1024", "5000", "300", "token-value", "https://b/player/v1/"});
    EXPECT_EQ(storage.method, http::Method::Patch);
    EXPECT_EQ(storage.path, "devices/updateDeviceStorageInfo");
    EXPECT_EQ(storage.jsonBody.value_or(""),
              QByteArray(R"({"device_used_storage":"1024","device_total_storage":"5000",)"
                         R"("device_available_storage":"300"})"));
}

// A failed ASSERT leaves only this helper, not the test that called it. The file is flushed and
// closed as it goes out of scope, so its size is right once the helper returns.
void writeFile(const QString& path, qsizetype size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

TEST(StorageReportTest, CountsOnlyFilesDirectlyInTheFolder) {
    QTemporaryDir dir;
    // A missing folder counts as "0", just like the empty one on the next line, and does not raise
    // an error.
    EXPECT_EQ(StorageReport::_getDirectorySize(dir.filePath("missing")), "0");
    EXPECT_EQ(StorageReport::_getDirectorySize(dir.path()), "0");
    writeFile(dir.filePath("a.png"), 1000);
    writeFile(dir.filePath("b.txt"), 24);
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    writeFile(dir.filePath("sub/c.png"), 5000);
    // 1000 + 24 = 1024; the 5000 bytes in the subfolder are left out.
    EXPECT_EQ(StorageReport::_getDirectorySize(dir.path()), "1024");
}

TEST(LinuxSystemInfoTest, ReadsMemoryAndProductNameFromItsFiles) {
    QTemporaryDir dir;
    QFile meminfo(dir.filePath("meminfo"));
    ASSERT_TRUE(meminfo.open(QIODevice::WriteOnly));
    // The kB of meminfo are units of 1024 bytes: 8388608 * 1024 is 8 GiB and the swap is 2 GiB.
    // Virtual memory is the sum of both, hence 10 GiB below.
    meminfo.write("MemTotal:        8388608 kB\nMemFree:  100 kB\nSwapTotal:       2097152 kB\n");
    meminfo.close();
    ASSERT_TRUE(QDir(dir.path()).mkdir("dmi"));
    QFile product(dir.filePath("dmi/product_name"));
    ASSERT_TRUE(product.open(QIODevice::WriteOnly));
    product.write("OptiPlex 7090\n");
    product.close();

    const LinuxSystemInfo info(dir.filePath("meminfo"), dir.filePath("dmi"));
    EXPECT_EQ(info.totalPhysicalMemory(), 8 * kGiB);
    EXPECT_EQ(info.totalVirtualMemory(), 10 * kGiB);
    EXPECT_EQ(info.productName(), "OptiPlex 7090");
    EXPECT_EQ(DeviceValues::totalPhysicalMemory(info), "8gb");

    const LinuxSystemInfo bare(dir.filePath("absent"), dir.filePath("absent-dmi"));
    EXPECT_FALSE(bare.totalPhysicalMemory());
    EXPECT_FALSE(bare.totalVirtualMemory());
    EXPECT_FALSE(bare.productName().isEmpty());  // the operating system's name instead
    // The reader reports a missing value as an empty optional; only the step that turns it into
    // text throws.
    EXPECT_THROW(DeviceValues::totalPhysicalMemory(bare), std::runtime_error);
}

TEST(LinuxSystemInfoTest, TellsTheSpaceOfAnExistingFolderOnly) {
    QTemporaryDir dir;
    const LinuxSystemInfo info;
    const auto space = info.diskSpace(dir.path());
    // This has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(space);
    EXPECT_GT(space->totalBytes, 0u);
    EXPECT_LE(space->freeBytes, space->totalBytes);
    EXPECT_FALSE(info.diskSpace(dir.filePath("not/there")));
    EXPECT_TRUE(info.totalPhysicalMemory());  // this machine's /proc/meminfo
}

}  // namespace
}  // namespace talvo::test
