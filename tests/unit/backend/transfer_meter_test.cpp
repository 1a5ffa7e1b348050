// The progress and speed texts of the download overlay.

#include <gtest/gtest.h>

#include <QString>

#include "core/backend/transfer_meter.h"
#include "support/fake_clock.h"

namespace talvo::test {
namespace {

struct RateCase {
    double bytesPerSecond;
    const char* text;
};

class SpeedTextTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(SpeedTextTest, WritesTheRateInItsUnit) {
    EXPECT_EQ(TransferMeter::speedText(GetParam().bytesPerSecond).toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rates, SpeedTextTest,
                         ::testing::Values(RateCase{0, "0.00 B/s"}, RateCase{1023.5, "1023.50 B/s"},
                                           RateCase{1024, "1.00 KB/s"}, RateCase{2048, "2.00 KB/s"},
                                           RateCase{1048575, "1024.00 KB/s"},
                                           RateCase{1048576, "1.00 MB/s"},
                                           RateCase{3145728, "3.00 MB/s"}));

TEST(TransferMeterTest, MeasuresEachIntervalSinceThePreviousReport) {
    FakeClock clock;
    TransferMeter meter(clock);
    meter.start();

    // Unknown total: nothing, and the sample is not taken.
    clock.advanceMs(100);
    TransferMeter::Texts texts = meter.report(512, -1);
    EXPECT_FALSE(texts.progress);
    EXPECT_FALSE(texts.speed);

    // 2048 bytes over 500 ms since the start.
    clock.advanceMs(400);
    texts = meter.report(2048, 8192);
    EXPECT_EQ(texts.progress, QString("Progress: 25.00%"));
    EXPECT_EQ(texts.speed, QString("Speed: 4.00 KB/s"));

    // No time has passed: progress only.
    texts = meter.report(4096, 8192);
    EXPECT_EQ(texts.progress, QString("Progress: 50.00%"));
    EXPECT_FALSE(texts.speed);

    // The next interval counts from the last sample (2048 bytes at 500 ms).
    clock.advanceMs(1000);
    texts = meter.report(8192, 8192);
    EXPECT_EQ(texts.progress, QString("Progress: 100.00%"));
    EXPECT_EQ(texts.speed, QString("Speed: 6.00 KB/s"));
}

TEST(TransferMeterTest, ProgressHasTwoDecimals) {
    EXPECT_EQ(TransferMeter::progressText(1, 3), "Progress: 33.33%");
    EXPECT_EQ(TransferMeter::progressText(2, 3), "Progress: 66.67%");
    EXPECT_EQ(TransferMeter::progressText(0, 10), "Progress: 0.00%");
}

}  // namespace
}  // namespace talvo::test
