/*
 * Drives a PartitionScreenModel with layouts given as text and checks which partition cycles it
 * creates, keeps and drops, and which change notices reach them. The model asks the fixture's
 * factory for each cycle it needs; the factory stores the cycle's view and counts the creation, so
 * a kept cycle can be told from a rebuilt one. Tests start a layout, advance virtual timers and
 * compare the shared event list, whose entries begin with the elapsed seconds. The background test
 * at the end needs no fixture, as it checks a static choice against a real file.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "content_cycle_fixture.h"
#include "core/playback/partition_screen_model.h"

namespace {

using namespace std::chrono_literals;
using talvo::ContentCycle;
using talvo::ContentModel;
using talvo::PartitionScreenModel;
using talvo::SchedulePlayBackModel;
using talvo::test::RecordingView;

const char* kHalves =
    "[{partition_id: left, grid_column_start: 1, grid_column_end: 7, grid_row_start: 1, "
    "grid_row_end: 13}, {partition_id: right, grid_column_start: 7, grid_column_end: 13, "
    "grid_row_start: 1, grid_row_end: 13}]";
const char* kLeftOnly = R"([{"partition_id":"left","grid_column_start":1,"grid_column_end":13,)"
                        R"("grid_row_start":1,"grid_row_end":13}])";

class PartitionScreen : public talvo::test::Cycle {
  protected:
    void SetUp() override {
        Cycle::SetUp();
        // The different durations, 5 and 7 seconds, let the event times show whose cycle moved on.
        db.insertContent(row({"l1", "IMAGE", "5"}, QStringLiteral("left")));
        db.insertContent(row({"r1", "IMAGE", "7"}, QStringLiteral("right")));
    }

    // Works on a copy and leaves scheduleId alone, so two results with different layouts still
    // count as the same schedule.
    SchedulePlayBackModel withLayout(const char* layout) const {
        SchedulePlayBackModel model = schedule;
        model.dynamicLayout = QString::fromUtf8(layout);
        return model;
    }

    PartitionScreenModel screen{
        [this](const QString& partitionId, const SchedulePlayBackModel& model) {
            auto partitionView = std::make_shared<RecordingView>();
            // A rebuilt cycle's view replaces the earlier one. The entry of a dropped partition
            // stays, so a test can still read the last call its view received.
            views[partitionId] = partitionView;
            ++made[partitionId];
            return std::make_unique<ContentCycle>(partitionId, model, partitionView, services());
        }};
    std::map<QString, std::shared_ptr<RecordingView>> views;
    std::map<QString, int> made;
};

TEST_F(PartitionScreen, EachPartitionCyclesItsOwnRows) {
    screen.startContentCycle(withLayout(kHalves));
    ASSERT_FALSE(screen.isIdle());
    EXPECT_EQ(screen.rectangles(1200, 600).size(), 2);
    // Left's only row ends at 5 and starts again; its second play would end at 10, outside these 7
    // seconds.
    timers.advance(7s);
    EXPECT_EQ(events,
              (QStringList{"0 Play Started l1", "0 Play Started r1", "5 Play Finished l1",
                           "5 Play Started l1", "7 Play Finished r1", "7 Play Started r1"}));
    EXPECT_EQ(views.at(QStringLiteral("right"))->lastShown().row.contentId, "r1");
}

TEST_F(PartitionScreen, APartitionThatStaysKeepsItsCycle) {
    screen.startContentCycle(withLayout(kHalves));
    ContentCycle* left = screen.cycle(QStringLiteral("left"));
    timers.advance(2s);
    screen.startContentCycle(withLayout(kHalves));  // a redraw of the same layout
    screen.startContentCycle(withLayout(kLeftOnly));
    EXPECT_EQ(screen.cycle(QStringLiteral("left")), left);
    EXPECT_EQ(screen.cycle(QStringLiteral("right")), nullptr);
    EXPECT_EQ(views.at(QStringLiteral("right"))->lastWhat(), "clear");
    // An equal pointer alone could be a new cycle at a reused address; the count proves that none
    // was built.
    EXPECT_EQ(made[QStringLiteral("left")], 1);
    // With the 2 seconds before the redraw this completes left's 5. Had the redraw restarted left
    // at 2, it would finish at 7 instead.
    timers.advance(3s);
    // left went on with its own timing; right stopped when it left the screen.
    EXPECT_EQ(events, (QStringList{"0 Play Started l1", "0 Play Started r1", "5 Play Finished l1",
                                   "5 Play Started l1"}));
    // A later layout with the same id starts a new cycle.
    screen.startContentCycle(withLayout(kHalves));
    EXPECT_EQ(made[QStringLiteral("right")], 2);
    EXPECT_EQ(events.last(), "5 Play Started r1");
}

TEST_F(PartitionScreen, FinishThenStartRestartsEveryCycle) {
    screen.startContentCycle(withLayout(kHalves));
    timers.advance(2s);
    screen.finishSchedule();
    EXPECT_TRUE(screen.isIdle());
    EXPECT_TRUE(screen.entries().isEmpty());
    EXPECT_EQ(timers.pendingCount(), 0);
    screen.startContentCycle(withLayout(kHalves));
    EXPECT_EQ(made[QStringLiteral("left")], 2);
    EXPECT_EQ(made[QStringLiteral("right")], 2);
    // Skips the two starts at 0. The starts at 2 follow directly, so finishSchedule stops the
    // plays without a "Play Finished" event.
    EXPECT_EQ(events.mid(2), (QStringList{"2 Play Started l1", "2 Play Started r1"}));
}

TEST_F(PartitionScreen, AnotherScheduleWithTheSameIdsStartsAnew) {
    screen.startContentCycle(withLayout(kLeftOnly));
    // Only scheduleId differs from the first model, so a comparison of partition ids or layouts
    // alone would wrongly keep the old cycle.
    SchedulePlayBackModel next = withLayout(kLeftOnly);
    next.scheduleId = QStringLiteral("s2");
    ContentModel other = row({"n1", "IMAGE", "5"}, QStringLiteral("left"));
    other.scheduleId = QStringLiteral("s2");
    db.insertContent(other);
    screen.startContentCycle(next);
    EXPECT_EQ(made[QStringLiteral("left")], 2);
    EXPECT_EQ(events.last(), "0 Play Started n1");
}

TEST_F(PartitionScreen, NoticesReachOnlyTheirPartitionOnScreen) {
    screen.startContentCycle(withLayout(kLeftOnly));
    // Changes the stored row only; the screen takes up the new path when a matching notice
    // arrives.
    db.updateContent(QStringLiteral("l1"),
                     {{QStringLiteral("fileLocalPath"), QStringLiteral("/media/new")}});
    const auto notice = [](const char* partition, const char* kind) {
        return QStringLiteral("update_schedule~l1~update~%1~%2")
            .arg(QString::fromUtf8(partition), QString::fromUtf8(kind));
    };
    // Another kind, a partition outside the layout and a notice without its last two fields each
    // leave the events unchanged.
    screen.getUpdateContentList(notice("left", "WIDGET"));
    screen.getUpdateContentList(notice("right", "IMAGE"));
    screen.getUpdateContentList(QStringLiteral("update_schedule~l1~update"));
    EXPECT_EQ(events, QStringList{"0 Play Started l1"});
    screen.getUpdateContentList(notice("left", "IMAGE"));
    EXPECT_EQ(events, (QStringList{"0 Play Started l1", "0 Play Started l1"}));
    EXPECT_EQ(views.at(QStringLiteral("left"))->lastShown().row.fileLocalPath, "/media/new");
}

TEST_F(PartitionScreen, BadEntriesAreLeftOutAndTheRestShows) {
    // The first entry's columns run backwards, from 9 to 3. It comes first to show that a rejected
    // entry does not stop the reading of later ones.
    screen.startContentCycle(withLayout(
        "[{partition_id: right, grid_column_start: 9, grid_column_end: 3, grid_row_start: 1, "
        "grid_row_end: 13}, {partition_id: left, grid_column_start: 1, grid_column_end: 13, "
        "grid_row_start: 1, grid_row_end: 13}]"));
    EXPECT_EQ(screen.entries().size(), 1);
    EXPECT_NE(screen.cycle(QStringLiteral("left")), nullptr);
    EXPECT_EQ(screen.cycle(QStringLiteral("right")), nullptr);
}

TEST_F(PartitionScreen, UndecodableLayoutShowsNoPartitionButIsNotIdle) {
    screen.startContentCycle(withLayout("[{partition_id: left, grid_column_start"));
    EXPECT_FALSE(screen.isIdle());  // the black background, not the idle view
    EXPECT_TRUE(screen.entries().isEmpty());
    EXPECT_TRUE(made.empty());
}

TEST_F(PartitionScreen, TellsTheViewToRedrawOnEveryChange) {
    int redraws = 0;
    screen.changed = [&redraws] { ++redraws; };
    screen.startContentCycle(withLayout(kHalves));
    screen.finishSchedule();
    // One call for the start and one for the finish: the two partitions of kHalves do not each
    // cause a redraw.
    EXPECT_EQ(redraws, 2);
}

TEST(IdleBackground, StoredFileOnlyWhenChosenAndPresent) {
    QTemporaryDir folder;
    const QString stored = folder.filePath(QStringLiteral("back.png"));
    QFile file(stored);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    const talvo::IdleBackground builtIn{QStringLiteral("assets/default/default_image_cms.png"),
                                        true};
    // The stored file needs both the choice and an existing file; not chosen, an empty path and a
    // missing file each give the built-in picture.
    EXPECT_EQ(PartitionScreenModel::idleBackground(true, stored),
              (talvo::IdleBackground{stored, false}));
    EXPECT_EQ(PartitionScreenModel::idleBackground(false, stored), builtIn);
    EXPECT_EQ(PartitionScreenModel::idleBackground(true, QString()), builtIn);
    EXPECT_EQ(PartitionScreenModel::idleBackground(true, stored + QStringLiteral(".gone")),
              builtIn);
}

}  // namespace
