/*
 * Runs this test program again in a child process for each test time zone, so that expectations
 * that depend on the local zone are checked in all of them.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "support/time_zone_runner.h"

namespace {

class ZoneMatrix : public ::testing::TestWithParam<QString> {};

// Every other test of this program runs again in a child process per zone.
TEST_P(ZoneMatrix, EveryTestPassesInTheZone) {
    // Stops a child process from starting zone runs of its own.
    if (!talvo::test::childTimeZone().isEmpty()) {
        GTEST_SKIP() << "already a zone run";
    }
    const auto run = talvo::test::runTestsInZone(GetParam(), QStringLiteral("-*ZoneMatrix*"));
    const auto passed =
        QRegularExpression(QStringLiteral("\\[  PASSED  \\] (\\d+) test")).match(run.output);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // The exit code is not enough, since a run whose filter matches no test also ends with 0.
    ASSERT_TRUE(passed.hasMatch()) << run.output.toStdString();
    EXPECT_GT(passed.captured(1).toInt(), 0) << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneMatrix, ::testing::ValuesIn(talvo::test::testTimeZones()),
                         [](const auto& testInfo) {
                             QString name = testInfo.param;
                             return name.replace(u'/', u'_').toStdString();
                         });

}  // namespace
