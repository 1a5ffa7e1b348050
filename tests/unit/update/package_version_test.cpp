// Version ordering of offered update packages, proved case by case against dpkg where it is
// installed.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <optional>
#include <string>

#include "core/update/package_version.h"

namespace talvo::test {
namespace {

struct VersionCase {
    const char* a;
    const char* b;
    std::optional<int> order;  // -1: a lower, 0: equal, 1: a higher; nullopt: not versions
};

void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << '"' << c.a << "\" vs \"" << c.b << '"';
}

constexpr std::optional<int> kLower = -1;
constexpr std::optional<int> kEqual = 0;
constexpr std::optional<int> kHigher = 1;
constexpr std::optional<int> kRefused = std::nullopt;

const VersionCase kCases[] = {
    {"1.0", "1.0", kEqual},
    // Digit runs compare as numbers, not as text.
    {"1.0.1", "1.0.10", kLower},
    {"1.0.9", "1.0.10", kLower},
    {"1.10", "1.9", kHigher},
    {"2.0.0", "10.0.0", kLower},
    {"01.0", "1.0", kEqual},
    {"4294967296.0", "4294967295.0", kHigher},
    {"1.0", "1.0.0", kLower},
    // "~" sorts before everything, the end of the text included.
    {"1.0~rc1", "1.0", kLower},
    {"1.0~rc1", "1.0~rc2", kLower},
    {"1.0~~", "1.0~", kLower},
    {"1.0", "1.0.0~", kLower},
    // Letters sort before other characters; characters by their code.
    {"1.0a", "1.0", kHigher},
    {"1.0a", "1.0+", kLower},
    {"1.0+", "1.0.", kLower},
    {"1.0a", "1.0B", kHigher},
    {"1.0+dfsg", "1.0", kHigher},
    // The epoch counts first; absent means 0.
    {"1:0.1", "9.9", kHigher},
    {"0:1.0", "1.0", kEqual},
    {"2:1.0", "10:0.1", kLower},
    {"+1:2.0", "1:2.0", kEqual},
    // The revision follows the last hyphen.
    {"1.0-1", "1.0-2", kLower},
    {"1.0-10", "1.0-9", kHigher},
    {"1.0-0", "1.0", kEqual},
    {"1.0-1~bpo1", "1.0-1", kLower},
    {"1.2-3-4", "1.2-3", kHigher},
    {" 1.0 ", "1.0", kEqual},
    // Texts dpkg only warns about still have their place.
    {"abc", "1.0", kHigher},
    {"1_0", "1.0", kHigher},
    // Texts dpkg refuses to compare.
    {"1.0-", "1.0", kRefused},
    {"a:1", "1.0", kRefused},
    {":1.0", "1", kRefused},
    {"1:", "1.0", kRefused},
    {"1a:2", "1", kRefused},
    {"1:-1", "1", kRefused},
    {"99999999999:1", "1", kRefused},
    {"1.0 beta", "1.0", kRefused},
    {"1.0", "2.0 beta", kRefused},
};

class PackageVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PackageVersionTest, OrdersAsTheTableSaysBothWays) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(comparePackageVersions(c.a, c.b), c.order);
    const std::optional<int> reversed = c.order ? std::optional<int>(-*c.order) : std::nullopt;
    EXPECT_EQ(comparePackageVersions(c.b, c.a), reversed);
}

// dpkg's answer for "a OP b": 0 true, 1 false, 2 the text is not a version.
int dpkgCompare(const QString& dpkg, const char* a, const char* op, const char* b) {
    QProcess process;
    process.start(dpkg, {"--compare-versions", QString::fromUtf8(a), op, QString::fromUtf8(b)});
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return process.exitCode();
}

TEST_P(PackageVersionTest, TheTableAgreesWithDpkg) {
    const QString dpkg = QStandardPaths::findExecutable("dpkg");
    if (dpkg.isEmpty()) {
        GTEST_SKIP() << "dpkg is not installed";
    }
    const VersionCase& c = GetParam();
    const int lower = dpkgCompare(dpkg, c.a, "lt", c.b);
    const int equal = dpkgCompare(dpkg, c.a, "eq", c.b);
    if (!c.order) {
        EXPECT_EQ(lower, 2);
        EXPECT_EQ(equal, 2);
        return;
    }
    EXPECT_EQ(lower == 0, *c.order < 0) << "dpkg lt answered " << lower;
    EXPECT_EQ(equal == 0, *c.order == 0) << "dpkg eq answered " << equal;
}

INSTANTIATE_TEST_SUITE_P(Cases, PackageVersionTest, ::testing::ValuesIn(kCases));

TEST(PackageVersionParse, SplitsEpochUpstreamAndRevision) {
    QString error;
    const std::optional<PackageVersion> v = PackageVersion::parse("3:1.2-3-4", &error);
    ASSERT_TRUE(v.has_value()) << error.toStdString();
    EXPECT_EQ(v->epoch, 3);
    EXPECT_EQ(v->upstream, "1.2-3");
    EXPECT_EQ(v->revision, "4");

    EXPECT_FALSE(PackageVersion::parse("", &error).has_value());
    EXPECT_EQ(error, "version string is empty");
    EXPECT_FALSE(PackageVersion::parse("1.0-", &error).has_value());
    EXPECT_EQ(error, "revision number is empty");
}

}  // namespace
}  // namespace talvo::test
