/*
 * Runs a partition's content cycle in virtual time and checks order, display times, log events and
 * what the view is asked to show. A typical test inserts rows, starts the cycle, moves the timers
 * on and compares the log, whose entries begin with the virtual second. Reports from the view,
 * such as a video opening or a screen finishing, are made by hand and carry the showingId of the
 * item they concern, so late ones can be told apart. The CycleRules tests call static functions of
 * the cycle directly, without a running cycle.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <ostream>
#include <vector>

#include "content_cycle_fixture.h"
#include "core/playback/content_cycle.h"

namespace {

using namespace std::chrono_literals;
using talvo::ContentCycle;
using talvo::ContentModel;
using talvo::CycleItem;
using talvo::CycleItemKind;
using talvo::FitMode;
using talvo::test::caseName;
using talvo::test::Cycle;
using talvo::test::Json;
using talvo::test::RecordingView;
using talvo::test::Row;

// --- item order and display times ----------------------------------------------------------

struct SequenceCase {
    const char* name;
    std::vector<Row> rows;
    double runSeconds;
    // The complete log at the end of the run, so an event too many fails as well.
    QStringList expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
// struct, so it must stay in the struct's namespace.
void PrintTo(const SequenceCase& c, std::ostream* out) {
    *out << c.name;
}

// Cycle is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class Sequence : public Cycle, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequence, LogsEachShowingOnceInListOrder) {
    for (const Row& r : GetParam().rows) {
        db.insertContent(row(r));
    }
    start();
    // Timers due at the very end of the span still fire: 5 + 7 + 5 is 17, and the run of 17
    // seconds includes the end of the second showing of a.
    timers.advance(GetParam().runSeconds);
    EXPECT_EQ(events, GetParam().expected);
}

// A duration is usable when it is a whole number above zero, with "3.0" accepted as 3. Five
// unusable rows take 50 seconds and the sixth takes 3, hence the run of 53. With the unknown
// kinds, 5 + 5 + 10 gives 20. The clock has a duration of 5 and yet fills 600 seconds with a
// single event, so its duration is not used to end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sequence,
    ::testing::Values(
        SequenceCase{
            "two images wrap to the first",
            {{"a", "IMAGE", "5"}, {"b", "IMAGE", "7"}},
            17,
            {"0 Play Started a", "5 Play Finished a", "5 Play Started b", "12 Play Finished b",
             "12 Play Started a", "17 Play Finished a", "17 Play Started b"}},
        // The first image restarts itself once, but it is one showing and is logged once.
        SequenceCase{"a single image repeats, logged once per pass",
                     {{"a", "IMAGE", "4"}},
                     8,
                     {"0 Play Started a", "4 Play Finished a", "4 Play Started a",
                      "8 Play Finished a", "8 Play Started a"}},
        SequenceCase{"template content counts as an image",
                     {{"t", "TEMPLATE_HTML_CONTENT", "3"}, {"a", "IMAGE", "2"}},
                     5,
                     {"0 Play Started t", "3 Play Finished t", "3 Play Started a",
                      "5 Play Finished a", "5 Play Started t"}},
        // Durations that are missing, not whole, zero or negative show for 10 seconds.
        SequenceCase{
            "unusable durations show for 10 seconds",
            {{"a", "IMAGE", ""},
             {"b", "IMAGE", "abc"},
             {"c", "IMAGE", "0"},
             {"d", "IMAGE", "-5"},
             {"e", "IMAGE", "2.5"},
             {"f", "IMAGE", "3.0"}},
            53,
            {"0 Play Started a", "10 Play Finished a", "10 Play Started b", "20 Play Finished b",
             "20 Play Started c", "30 Play Finished c", "30 Play Started d", "40 Play Finished d",
             "40 Play Started e", "50 Play Finished e", "50 Play Started f", "53 Play Finished f",
             "53 Play Started a"}},
        SequenceCase{"a clock never ends by itself",
                     {{"c", "CLOCK", "5"}, {"a", "IMAGE", "5"}},
                     600,
                     {"0 Play Started c"}},
        // A kind the player does not know shows (as a black box) for its display time, 10
        // seconds when that is not usable, and the partition goes on.
        SequenceCase{
            "an unknown kind shows for its display time",
            {{"x", "UNKNOWN", "5"}, {"a", "IMAGE", "5"}, {"y", "", "0"}},
            20,
            {"0 Play Started x", "5 Play Finished x", "5 Play Started a", "10 Play Finished a",
             "10 Play Started y", "20 Play Finished y", "20 Play Started x"}},
        SequenceCase{"an empty list shows nothing", {}, 60, {}}),
    [](const auto& testCase) { return caseName(testCase.param.name); });

// Both image calls happen inside start(), at second 0, and are logged as one start. The restarted
// showing has an id of its own, and that is the one the cycle reports as current.
TEST_F(Cycle, FirstImageRestartsOnceAndCountsItsTimeFromTheRestart) {
    add({{"a", "IMAGE", "5"}, {"b", "IMAGE", "5"}});
    start();
    ASSERT_GE(view->calls.size(), 2u);
    std::vector<std::uint64_t> shownA;
    for (const auto& call : view->calls) {
        if (call.what == QLatin1String("image")) {
            shownA.push_back(call.item.showingId);
        }
    }
    ASSERT_EQ(shownA.size(), 2u);  // started, then restarted
    EXPECT_NE(shownA[0], shownA[1]);
    EXPECT_EQ(cycle->currentItem()->showingId, shownA[1]);
    EXPECT_EQ(timers.pendingCount(), 1);  // the first start's timer was cancelled
    EXPECT_EQ(events, QStringList{"0 Play Started a"});
}

QStringList preloads(const RecordingView& view) {
    QStringList paths;
    for (const auto& call : view.calls) {
        if (call.what == QLatin1String("preload")) {
            paths << call.path;
        }
    }
    return paths;
}

TEST_F(Cycle, DecodesOnlyTheNextImageAheadOfItsShowing) {
    // The video isn't reported as opened here, so it ends after the 5 seconds of its row and b
    // starts at 10.
    add({{"a", "IMAGE", "5"}, {"v", "VIDEO", "5"}, {"b", "IMAGE", "5"}});
    start();
    EXPECT_TRUE(preloads(*view).isEmpty());  // a is followed by a video
    timers.advance(10s);                     // b now; after it the list wraps to a
    ASSERT_EQ(view->lastShown().row.contentId, "b");
    // A single entry: b wasn't preloaded while the video before it was on screen.
    EXPECT_EQ(preloads(*view), QStringList{"/media/a"});
}

TEST_F(Cycle, PlayDocumentsCarryTheirKeysInOrder) {
    add({{"a", "IMAGE", "5"}});
    start();
    timers.advance(5s);
    ASSERT_GE(logs.size(), 2u);
    const Json expectedStart = Json::parse(R"({
        "logType": "Player-Screen", "activityType": "Play Started", "logStatus": "INFO",
        "deviceId": "device-7", "company": "acme", "logIndex": "player-app-activity-logs-v2",
        "currentTime": "2024-06-03T11:00:00.000Z", "scheduleId": "s1",
        "scheduleName": "Morning", "contentId": "a", "contentName": "a name"})");
    Json expected = expectedStart;
    // The fake clock is set in local time while the documents carry UTC, so the literal above
    // holds just for a machine running in UTC and is replaced by a converted time. Assigning to an
    // existing key leaves its place in ordered_json unchanged.
    expected["currentTime"] = QDateTime(QDate(2024, 6, 3), QTime(11, 0))
                                  .toUTC()
                                  .toString(Qt::ISODateWithMs)
                                  .toStdString();
    EXPECT_EQ(logs[0].dump(), expected.dump());
    expected["activityType"] = "Play Finished";
    expected["currentTime"] = QDateTime(QDate(2024, 6, 3), QTime(11, 0, 5))
                                  .toUTC()
                                  .toString(Qt::ISODateWithMs)
                                  .toStdString();
    EXPECT_EQ(logs[1].dump(), expected.dump());
}

// --- videos ------------------------------------------------------------------------------

TEST_F(Cycle, VideoPlaysOnceForItsReportedLength) {
    // Opened at second 1 with 12,500 ms, the video ends at 13.5; the 30 of the row plays no part
    // once the length is known. At 13.4 nothing has happened yet, so the length counts from the
    // opening, not from the start.
    add({{"v", "VIDEO", "30"}, {"a", "IMAGE", "5"}});
    start();
    ASSERT_EQ(view->lastWhat(), "video");
    const auto id = view->lastShown().showingId;
    timers.advance(1s);
    cycle->videoOpened(id, 12'500);
    timers.advance(12.4);
    EXPECT_EQ(events, QStringList{"0 Play Started v"});
    timers.advance(0.1);
    EXPECT_EQ(events,
              (QStringList{"0 Play Started v", "13.5 Play Finished v", "13.5 Play Started a"}));
}

TEST_F(Cycle, VideoEndedBeforeItsTimerMovesOn) {
    add({{"v", "VIDEO", "30"}, {"a", "IMAGE", "5"}});
    start();
    const auto id = view->lastShown().showingId;
    cycle->videoEnded(id);  // not opened yet: ignored
    cycle->videoOpened(id, 20'000);
    timers.advance(3s);
    cycle->videoEnded(id);
    cycle->videoEnded(id);  // a second report of the same showing changes nothing
    EXPECT_EQ(events, (QStringList{"0 Play Started v", "3 Play Finished v", "3 Play Started a"}));
}

struct VideoLengthCase {
    const char* name;
    const char* duration;
    bool opens;
    // Passed to videoOpened, so it has no effect when opens is false. -1 means that the length
    // isn't known, which differs from 0.
    qint64 lengthMs;
    double finishedAt;
};
void PrintTo(const VideoLengthCase& c, std::ostream* out) {
    *out << c.name;
}

class VideoLength : public Cycle, public ::testing::WithParamInterface<VideoLengthCase> {};

// A video must never hold its partition for ever, nor end at once.
TEST_P(VideoLength, EndsAfterABoundedTime) {
    add({{"v", "VIDEO", GetParam().duration}, {"a", "IMAGE", "5"}});
    start();
    if (GetParam().opens) {
        cycle->videoOpened(view->lastShown().showingId, GetParam().lengthMs);
    }
    // Well past the longest expected end, 40 seconds, so a video that held its partition would
    // leave a single event and stop the test at the next line.
    timers.advance(100s);
    ASSERT_GE(events.size(), 2);
    EXPECT_EQ(events[1], QStringLiteral("%1 Play Finished v").arg(GetParam().finishedAt));
}

// Zero length gives the default of 10 seconds, not the row's 30. With -1 or without a report the
// row decides, 20 and 25 here, and an empty duration falls back to 10. A reported 40,000 ms
// overrules a row of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoLength,
    ::testing::Values(VideoLengthCase{"length zero shows 10 seconds", "30", true, 0, 10},
                      VideoLengthCase{"opened, length never known", "20", true, -1, 20},
                      VideoLengthCase{"never reports anything", "25", false, 0, 25},
                      VideoLengthCase{"never reports, no duration", "", false, 0, 10},
                      VideoLengthCase{"length beats the row duration", "5", true, 40'000, 40}),
    [](const auto& testCase) { return caseName(testCase.param.name); });

TEST_F(Cycle, VideoThatCannotBeOpenedIsSkippedWithoutPlayFinished) {
    add({{"v", "VIDEO", "30"}, {"a", "IMAGE", "5"}});
    start();
    cycle->videoFailed(view->lastShown().showingId);
    // Lets timers that are due now run; the clock stands still, as the 0 in the second event
    // shows.
    timers.runDue();
    EXPECT_EQ(events, (QStringList{"0 Play Started v", "0 Play Started a"}));
    EXPECT_EQ(view->lastWhat(), "image");
}

TEST_F(Cycle, ListOfBrokenVideosDoesNotSpin) {
    add({{"v", "VIDEO", "30"}, {"w", "VIDEO", "30"}});
    start();
    // Two rounds make v and w fail. The other two repeat the failure of w, which is still the last
    // item shown, and must not start anything.
    for (int i = 0; i < 4; ++i) {
        cycle->videoFailed(view->lastShown().showingId);
        timers.runDue();
    }
    // Both failed once: the next try waits 10 seconds instead of running at once.
    EXPECT_EQ(events, (QStringList{"0 Play Started v", "0 Play Started w"}));
    timers.advance(10s);
    EXPECT_EQ(events.last(), "10 Play Started v");
    // v gets another chance: after the wait it opens at 10 with 2 seconds, ends at 12, and the
    // cycle goes on to w.
    cycle->videoOpened(view->lastShown().showingId, 2'000);
    timers.advance(2s);
    EXPECT_EQ(events.mid(3), (QStringList{"12 Play Finished v", "12 Play Started w"}));
}

TEST_F(Cycle, LateReportsOfAnEarlierShowingAreIgnored) {
    add({{"v", "VIDEO", "30"}, {"w", "VIDEO", "30"}});
    start();
    const auto first = view->lastShown().showingId;
    // Lets v end by its own timer at 1, so its id is out of date when the reports below arrive.
    cycle->videoOpened(first, 1'000);
    timers.advance(1s);
    ASSERT_EQ(events.last(), "1 Play Started w");
    cycle->videoFailed(first);
    cycle->videoEnded(first);
    timers.runDue();
    EXPECT_EQ(events.last(), "1 Play Started w");
    EXPECT_EQ(cycle->contentId(), "w");
}

// --- screens of other kinds ----------------------------------------------------------------

TEST_F(Cycle, ScreensEndWhenTheyCallBack) {
    // No time passes in this test: the PDF and the web page end when onContentComplete arrives,
    // which is why the events are at 0. Web pages carry the row's seconds in pdfPageSeconds as
    // well. The clock ignores the same report and stays.
    add({{"p", "PDF", "x"}, {"w", "WEBURL", "9"}, {"c", "CLOCK", "5"}});
    start();
    EXPECT_EQ(view->lastWhat(), "screen");
    EXPECT_EQ(view->lastShown().pdfPageSeconds, 5);  // not a whole number
    cycle->onContentComplete(view->lastShown().showingId);
    EXPECT_EQ(view->lastShown().kind, CycleItemKind::WebUrl);
    EXPECT_EQ(view->lastShown().pdfPageSeconds, 9);
    cycle->onContentComplete(view->lastShown().showingId);
    ASSERT_EQ(view->lastShown().kind, CycleItemKind::Clock);
    cycle->onContentComplete(view->lastShown().showingId);  // a clock does not end so
    EXPECT_EQ(events, (QStringList{"0 Play Started p", "0 Play Finished p", "0 Play Started w",
                                   "0 Play Finished w", "0 Play Started c"}));
}

// Unusable page times give 5 seconds a page: zero or below would make the PDF screen refuse to
// start.
TEST_F(Cycle, PdfPagesOfUnusableDurationsShowForFiveSeconds) {
    // Five seconds is the default for one page; images with unusable durations get 10 for the
    // whole showing.
    add({{"p0", "PDF", "0"},
         {"p1", "PDF", "-3"},
         {"p2", "PDF", ""},
         {"p3", "PDF", "2.5"},
         {"p4", "PDF", "7"}});
    start();
    std::vector<int> pageSeconds;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(view->lastShown().kind, CycleItemKind::Pdf);
        pageSeconds.push_back(view->lastShown().pdfPageSeconds);
        cycle->onContentComplete(view->lastShown().showingId);
    }
    EXPECT_EQ(pageSeconds, (std::vector<int>{5, 5, 5, 5, 7}));
}

TEST_F(Cycle, ImageCompletionReportsDoNotCutItShort) {
    // An image ends by its own timer, so a completion report is without effect even when it
    // carries the current id.
    add({{"a", "IMAGE", "5"}, {"b", "IMAGE", "5"}});
    start();
    cycle->onContentComplete(view->lastShown().showingId);
    EXPECT_EQ(events, QStringList{"0 Play Started a"});
}

TEST_F(Cycle, FailedScreenEndsAfterItsDisplayTime) {
    add({{"w", "WEBURL", "15"}, {"a", "IMAGE", "5"}});
    start();
    timers.advance(1s);
    // The display time counts from the failure: 1 + 15 gives 16, not 15. At 15.9 the page is still
    // on.
    cycle->screenFailed(view->lastShown().showingId);
    timers.advance(14.9);
    EXPECT_EQ(events.size(), 1);
    timers.advance(0.1);
    EXPECT_EQ(events, (QStringList{"0 Play Started w", "16 Play Finished w", "16 Play Started a"}));
}

TEST_F(Cycle, ImageThatCannotBeLoadedEndsAfterItsDisplayTime) {
    add({{"a", "IMAGE", "6"}, {"b", "IMAGE", "5"}});
    start();
    // Not a skip as with a video that can't be opened: the image keeps its 6 seconds and is logged
    // as finished.
    cycle->screenFailed(view->lastShown().showingId);
    timers.advance(6s);
    EXPECT_EQ(events, (QStringList{"0 Play Started a", "6 Play Finished a", "6 Play Started b"}));
}

// --- live changes ----------------------------------------------------------------------------

TEST_F(Cycle, UpdateOfTheItemOnScreenRestartsItWithTheNewRow) {
    add({{"a", "IMAGE", "5"}, {"b", "IMAGE", "5"}});
    start();
    timers.advance(2s);
    // The database changes before the notice goes out, because the notice names the item without
    // carrying its new values.
    db.updateContent(QStringLiteral("a"),
                     {{QStringLiteral("fileLocalPath"), QStringLiteral("/media/a2")},
                      {QStringLiteral("duration"), QStringLiteral("8")}});
    cycle->onUpdateContentList(notice("a", "update"));
    EXPECT_EQ(view->lastShown().row.fileLocalPath, "/media/a2");
    timers.advance(8s);
    // The restart logs a second start with no finish for the showing that was cut. The new 8
    // seconds count from the restart, so the end comes at 10 rather than at 5.
    EXPECT_EQ(events, (QStringList{"0 Play Started a", "2 Play Started a", "10 Play Finished a",
                                   "10 Play Started b"}));
}

TEST_F(Cycle, UpdateOfAnotherItemWaitsUntilItComesUp) {
    add({{"a", "IMAGE", "5"}, {"b", "IMAGE", "5"}});
    start();
    const auto shownBefore = view->lastShown().showingId;
    db.updateContent(QStringLiteral("b"),
                     {{QStringLiteral("fileLocalPath"), QStringLiteral("/media/b2")}});
    cycle->onUpdateContentList(notice("b", "update"));
    EXPECT_EQ(view->lastShown().showingId, shownBefore);
    timers.advance(5s);
    EXPECT_EQ(view->lastShown().row.fileLocalPath, "/media/b2");
}

TEST_F(Cycle, DeletedItemOnScreenFinishesThenTheNewListGoesOn) {
    add({{"a", "IMAGE", "5"}, {"b", "IMAGE", "5"}, {"c", "IMAGE", "5"}});
    start();
    timers.advance(6s);  // b on screen
    ASSERT_EQ(cycle->contentId(), "b");
    db.deleteSingleContent(QStringLiteral("b"));
    // b was at position 1, so the next is 2. The new list, a and c, ends at position 1, and the
    // cycle wraps to a.
    cycle->onUpdateContentList(notice("b", "delete"));
    EXPECT_EQ(cycle->contentId(), "b");
    timers.advance(4s);
    // "Play Finished" names the item that was shown, though its row is gone; the next position
    // counts in the new list.
    EXPECT_EQ(events.mid(3), (QStringList{"10 Play Finished b", "10 Play Started a"}));
}

TEST_F(Cycle, DeletedClockOnScreenGivesWayAtOnce) {
    add({{"a", "IMAGE", "5"}, {"c", "CLOCK", "5"}, {"b", "IMAGE", "5"}});
    start();
    timers.advance(5s);
    ASSERT_EQ(cycle->contentId(), "c");
    db.deleteSingleContent(QStringLiteral("c"));
    cycle->onUpdateContentList(notice("c", "delete", "CLOCK"));
    // The clock has no end to wait for, so it is finished at once. b has moved up to position 1,
    // where the clock was, and starts there.
    EXPECT_EQ(events.mid(2),
              (QStringList{"5 Play Started c", "5 Play Finished c", "5 Play Started b"}));
}

TEST_F(Cycle, DeletingTheOnlyNeverEndingItemShowsIdle) {
    add({{"w", "WEATHER", "5"}});
    start();
    db.deleteSingleContent(QStringLiteral("w"));
    cycle->onUpdateContentList(notice("w", "delete", "WEATHER"));
    EXPECT_EQ(view->lastWhat(), "idle");
    EXPECT_FALSE(cycle->isCycleStarted());
}

TEST_F(Cycle, EmptyPartitionStartsWhenItsFirstItemArrives) {
    start();
    EXPECT_EQ(view->lastWhat(), "idle");
    add({{"a", "IMAGE", "5"}});
    // A notice with no action is enough to start an idle cycle; on a running one it leaves the
    // screen alone, as a later test shows.
    cycle->onUpdateContentList(notice("a", ""));
    EXPECT_EQ(events, QStringList{"0 Play Started a"});
}

TEST_F(Cycle, PartitionEmptiedWhileRunningStartsAgainWhenItemsReturn) {
    add({{"a", "IMAGE", "5"}});
    start();
    db.deleteSingleContent(QStringLiteral("a"));
    cycle->onUpdateContentList(notice("a", "delete"));
    timers.advance(5s);  // a finishes; the list is empty now
    EXPECT_EQ(view->lastWhat(), "idle");
    // Idle needs no timer; the cycle waits for a notice, which comes at 5 + 30 = 35.
    EXPECT_EQ(timers.pendingCount(), 0);
    timers.advance(30s);
    add({{"b", "IMAGE", "5"}});
    cycle->onUpdateContentList(notice("b", ""));
    EXPECT_EQ(events, (QStringList{"0 Play Started a", "5 Play Finished a", "35 Play Started b"}));
}

TEST_F(Cycle, NoticeWithoutActionChangesNothingOnScreen) {
    add({{"a", "IMAGE", "5"}});
    start();
    add({{"b", "IMAGE", "5"}});
    cycle->onUpdateContentList(notice("b", ""));
    // b isn't shown yet but has joined the list: without it, a would start again at 5.
    EXPECT_EQ(events, QStringList{"0 Play Started a"});
    timers.advance(5s);
    EXPECT_EQ(events.last(), "5 Play Started b");
}

TEST_F(Cycle, StopReleasesTheViewAndTheTimer) {
    add({{"v", "VIDEO", "30"}});
    start();
    cycle->stop();
    EXPECT_EQ(view->lastWhat(), "clear");
    EXPECT_EQ(timers.pendingCount(), 0);
    EXPECT_FALSE(cycle->currentItem().has_value());
}

// --- the item's presentation ---------------------------------------------------------------

struct TurnCase {
    const char* orientation;
    int width;
    int height;
    // Quarter turns, so 3 and 1 turn in opposite directions.
    int turns;
};

TEST(CycleRules, TurnsOnlyItemsOfTheOtherOrientation) {
    // An item turns when its orientation is portrait on a wide screen (3) or landscape on a tall
    // one (1). Case is ignored, and empty or unknown words give 0. The square screen in the last
    // row is treated as tall.
    const TurnCase cases[] = {
        {"", 1920, 1080, 0},         {"landscape", 1920, 1080, 0}, {"portrait", 1920, 1080, 3},
        {"PORTRAIT", 1920, 1080, 3}, {"other", 1920, 1080, 0},     {"", 1080, 1920, 0},
        {"portrait", 1080, 1920, 0}, {"landscape", 1080, 1920, 1}, {"Landscape", 1080, 1080, 1},
    };
    for (const TurnCase& c : cases) {
        EXPECT_EQ(ContentCycle::quarterTurnsFor(QString::fromUtf8(c.orientation),
                                                QSize(c.width, c.height)),
                  c.turns)
            << c.orientation << " " << c.width << "x" << c.height;
    }
}

TEST_F(Cycle, ItemsCarryTurnsAndFitFromTheirRowAndTheScreen) {
    view->screen = QSize(1080, 1920);
    ContentModel image = row({"a", "IMAGE", "5"});
    image.orientation = QStringLiteral("landscape");
    image.contentAction = QStringLiteral("fill");
    db.insertContent(image);
    // Same orientation as the image before it, so the difference in turns comes from the kind.
    ContentModel templ = row({"t", "TEMPLATE_HTML_CONTENT", "5"});
    templ.orientation = QStringLiteral("landscape");
    db.insertContent(templ);
    start();
    EXPECT_EQ(view->lastShown().quarterTurns, 1);
    EXPECT_EQ(view->lastShown().fit, FitMode::Cover);
    timers.advance(5s);
    EXPECT_EQ(view->lastShown().kind, CycleItemKind::TemplateImage);
    EXPECT_EQ(view->lastShown().quarterTurns, 0);  // templates are never turned
}

TEST(CycleRules, FitModeOfContentAction) {
    // Matching is case-sensitive: fitWidth has its own mode, while fitwidth ends up with Contain,
    // as empty text does.
    const std::pair<const char*, FitMode> cases[] = {
        {"stretch", FitMode::Stretch},   {"auto", FitMode::Stretch},     {"fill", FitMode::Cover},
        {"fitWidth", FitMode::FitWidth}, {"fitwidth", FitMode::Contain}, {"", FitMode::Contain},
        {"contain", FitMode::Contain},
    };
    for (const auto& [action, fit] : cases) {
        EXPECT_EQ(ContentCycle::fitModeOf(QString::fromUtf8(action)), fit) << action;
    }
}

struct VolumeCase {
    const char* name;
    const char* volume;
    const char* range;
    const char* rangeType;
    QTime now;
    double expected;
};

TEST(CycleRules, VolumeOfAVideo) {
    const char* daytime = R"([{"start_time":"10:00","end_time":"12:00","_id":"r1"}])";
    const char* overnight = R"([{"start_time":"22:00","end_time":"02:00","_id":"r2"}])";
    // A readable range replaces the volume altogether: inside it, end included, the result is full
    // even for "0", and outside it is silent even for "0.7". With always, whatever its capitals,
    // outside is full too. When the range can't be decoded, lacks an end or has an unreadable
    // time, the row's volume of 0.3 returns, even under always. Without a range the volume is used
    // as it is, with 5 capped at 1 and a word counted as 0.
    const VolumeCase cases[] = {
        {"plain volume", "0.5", "", "", QTime(11, 0), 0.5},
        {"not a number is silent", "loud", "", "", QTime(11, 0), 0.0},
        {"above full is full", "5", "", "", QTime(11, 0), 1.0},
        {"inside a range", "0", daytime, "", QTime(11, 0), 1.0},
        {"at the range's end", "0", daytime, "", QTime(12, 0), 1.0},
        {"outside a range", "0.7", daytime, "", QTime(13, 0), 0.0},
        {"outside, always", "0", daytime, "Always", QTime(13, 0), 1.0},
        {"overnight range never holds", "0", overnight, "", QTime(23, 0), 0.0},
        {"overnight range, always", "0", overnight, "always", QTime(23, 0), 1.0},
        {"second range holds", "0",
         R"([{"start_time":"08:00","end_time":"09:00"},{"start_time":"10:30","end_time":"11:30"}])",
         "", QTime(11, 0), 1.0},
        {"undecodable range falls back", "0.3", "[{", "always", QTime(11, 0), 0.3},
        {"range without an end falls back", "0.3", R"([{"start_time":"10:00"}])", "", QTime(11, 0),
         0.3},
        {"unreadable time falls back", "0.3", R"([{"start_time":"ten","end_time":"12:00"}])",
         "always", QTime(11, 0), 0.3},
    };
    for (const VolumeCase& c : cases) {
        talvo::test::FakeClock clock(QDateTime(QDate(2024, 6, 3), c.now));
        ContentModel row;
        row.volume = QString::fromUtf8(c.volume);
        row.volumePlayRange = QString::fromUtf8(c.range);
        row.volumePlayRangeType = QString::fromUtf8(c.rangeType);
        EXPECT_DOUBLE_EQ(ContentCycle::contentVolume(row, clock), c.expected) << c.name;
    }
}

TEST_F(Cycle, VideoGetsItsVolumeWhenItStarts) {
    ContentModel video = row({"v", "VIDEO", "5"});
    video.volume = QStringLiteral("0.25");
    db.insertContent(video);
    start();
    EXPECT_DOUBLE_EQ(view->lastShown().volume, 0.25);
}

}  // namespace
