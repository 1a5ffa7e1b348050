/*
 * Runs the schedule runner and the playback controller against a database in a temporary folder,
 * on a fake clock and fake timers. The controller's screen callbacks append to one event list,
 * from which plays() pairs each start with its end. A test stores rows, calls startPlayer() and
 * then advance(), which jumps from one due timer to the next and settles after each, so that work
 * caused at one instant is finished before time moves on. The controller holds a plain pointer to
 * the runner, so it has to be dropped first whenever both go.
 */
#include "support/schedule_world.h"

#include <gtest/gtest.h>

#include "core/schedule/time_rules.h"
#include "core/startup/paths.h"
#include "support/qt_test_app.h"

namespace talvo::test {

// The quoted T and Z are literal characters, so the conversion to UTC must come first for the Z to
// be true: 05:30 on 2 January in Asia/Kolkata becomes "…-01-02T00:00:00.000Z".
QString utcText(const QDateTime& instant) {
    return instant.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

ScheduleLocalDbModel scheduleRow(const QString& id, const QDateTime& start, const QDateTime& end,
                                 bool special, const QString& occurrence) {
    ScheduleLocalDbModel row;
    row.scheduleId = id;
    row.scheduleName = id + QStringLiteral(" name");
    // Two rows with the same id get the same stamp unless the caller passes occurrences: "a" gives
    // "a-occurrence" each time.
    row.scheduleTimeStamp = occurrence.isEmpty() ? id + QStringLiteral("-occurrence") : occurrence;
    row.startDateUTC = utcText(start);
    row.endDateUTC = utcText(end);
    // The span plus the margin, taken between instants (a local text of a repeated hour is
    // ambiguous).
    row.timeDifferenceInSec =
        QString::number(localInstantSecs(row.endDateUTC) - localInstantSecs(row.startDateUTC) +
                        kPlayMargin.count());
    row.isSpecial = special;
    // The partition name carries the id ("p-a" for "a"), so the payload of a start event shows
    // whose layout was used.
    row.dynamicLayout = QStringLiteral("[{partition_id: p-%1}]").arg(id);
    return row;
}

ScheduleWorld::ScheduleWorld(const QDateTime& start) : clock(start) {
    qtApp();
    // With the limit on, a delay too long for a QTimer is counted as refused, which the destructor
    // turns into a test failure.
    timers.setQtIntervalLimit(true);
    Paths::setDataDir(dataDir.path());
    db.initializeDatabase();
    makeProcess();
}

ScheduleWorld::~ScheduleWorld() {
    controller.reset();
    runner.reset();
    EXPECT_EQ(timers.refusedCount(), 0) << "a timer was armed beyond what a QTimer takes";
}

void ScheduleWorld::makeProcess() {
    // The runner gets the stepped timers, which split long delays, while the controller's services
    // below use the bare ones.
    runner = std::make_unique<FetchLocalScheduleIsolateManager>(clock, runnerTimers);
    makeController();
}

void ScheduleWorld::makeController() {
    ScreenOperations operations;
    // The callbacks read the model through the `controller` member at the time of the call. That
    // member is still null while a new controller is being constructed, so they may run only after
    // the assignment below.
    operations.finishSchedule = [this] {
        screen.push_back({ScreenEvent::Finish, clock.now(), controller->scheduleModel.scheduleId,
                          controller->scheduleModel.scheduleTimeStamp, QString()});
    };
    operations.startContentCycle = [this](const QString&) {
        screen.push_back({ScreenEvent::Start, clock.now(), controller->scheduleModel.scheduleId,
                          controller->scheduleModel.scheduleTimeStamp,
                          controller->scheduleModel.dynamicLayout});
    };
    operations.getUpdateContentList = [this](const QString& message) {
        screen.push_back({ScreenEvent::Update, clock.now(), QString(), QString(), message});
    };
    operations.getInternetStatus = [] {};
    operations.goToSplash = [] {};
    // Answers at once, inside the call, so no screenshot is left pending when the world settles.
    operations.takeScreenShot = [](const std::function<void(const QString&)>& done) {
        done(QStringLiteral("error"));
    };
    ContentDisplayServices services;
    services.clock = &clock;
    services.runner = runner.get();
    services.activityLogger = &logger;
    services.start.timers = &timers;  // the remote commands' re-layout, in virtual time
    controller = std::make_unique<ContentDisplayViewModel>(std::move(operations), services);
    controller->mqttService = &publisher;
}

void ScheduleWorld::store(const ScheduleLocalDbModel& row) const {
    db.insertSchedules(row);
}

void ScheduleWorld::cancel(const QString& scheduleId) const {
    db.cancelSchedule(scheduleId);
}

void ScheduleWorld::startPlayer() {
    controller->fetchLocalSchedule();
    settle();
}

void ScheduleWorld::restartProcess() {
    // What was on screen is gone with the process.
    if (!screen.empty() && screen.back().kind == ScreenEvent::Start) {
        // Closes the play at the present instant. Without it, a play started at 10:00, cut by a
        // restart at 10:05 and followed by a start at 10:07, would seem to last until 10:07.
        screen.push_back({ScreenEvent::Finish, clock.now(), screen.back().scheduleId,
                          screen.back().scheduleTimeStamp, QStringLiteral("process ended")});
    }
    controller.reset();
    runner.reset();
    makeProcess();
}

void ScheduleWorld::replaceController() {
    if (!screen.empty() && screen.back().kind == ScreenEvent::Start) {
        screen.push_back({ScreenEvent::Finish, clock.now(), screen.back().scheduleId,
                          screen.back().scheduleTimeStamp, QStringLiteral("screen left")});
    }
    controller.reset();
    // The runner is left running, so the new controller meets whatever state it had reached with
    // the old one.
    makeController();
}

// Alternates between the runner and the timers because each can give the other work: a timer may
// send the runner a message, and its answer may arm a timer due now. It ends when the runner is
// settled and the next timer is absent (negative) or in the future.
void ScheduleWorld::settle() {
    for (;;) {
        const bool settled = waitFor([this] { return runner->isSettled(); }, 20000);
        if (!settled) {
            ADD_FAILURE() << "the runner did not settle";
            return;
        }
        const std::int64_t next = timers.nextDueMs();
        if (next < 0 || next > clock.monotonicMs()) {
            return;
        }
        timers.runDue();
    }
}

// The target is fixed before anything runs. With a timer that re-arms every 400 ms, advance(1000)
// stops at 400 and 800, then moves the remaining 200.
void ScheduleWorld::advance(std::chrono::milliseconds by) {
    const std::int64_t target = clock.monotonicMs() + by.count();
    settle();
    for (;;) {
        const std::int64_t next = timers.nextDueMs();
        if (next < 0 || next > target) {
            break;
        }
        timers.advance(std::chrono::milliseconds(next - clock.monotonicMs()));
        settle();
    }
    timers.advance(std::chrono::milliseconds(target - clock.monotonicMs()));
    settle();
}

void ScheduleWorld::advanceTo(const QDateTime& instant) {
    // An instant already past gives zero, so the clock never goes back and the call just settles.
    advance(std::chrono::milliseconds(std::max<qint64>(0, clock.now().msecsTo(instant))));
}

// Start A at 10:00, start B at 10:05 and finish at 10:09 give A until 10:05 and B until 10:09. A
// finish with no open play is ignored, and updates do not count.
std::vector<ScheduleWorld::Play> ScheduleWorld::plays() const {
    std::vector<Play> result;
    for (const ScreenEvent& event : screen) {
        if (event.kind == ScreenEvent::Start) {
            if (!result.empty() && !result.back().end.isValid()) {
                // A start over a schedule still on screen: it ended there without a finish.
                result.back().end = event.at;
            }
            result.push_back({event.scheduleId, event.scheduleTimeStamp, event.at, QDateTime()});
        } else if (event.kind == ScreenEvent::Finish && !result.empty() &&
                   !result.back().end.isValid()) {
            result.back().end = event.at;
        }
    }
    return result;
}

QString ScheduleWorld::describePlays() const {
    QString text;
    for (const Play& play : plays()) {
        text += QStringLiteral("%1 (%2): %3 .. %4\n")
                    .arg(play.scheduleId, play.scheduleTimeStamp, utcText(play.start),
                         play.end.isValid() ? utcText(play.end) : QStringLiteral("on screen"));
    }
    return text;
}

}  // namespace talvo::test
