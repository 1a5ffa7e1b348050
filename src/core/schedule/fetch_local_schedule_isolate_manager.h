#pragma once

#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>
#include <memory>
#include <optional>

#include "core/model/schedule_play_back_model.h"
#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/runtime/worker.h"
#include "core/schedule/wall_clock_timer.h"
#include "core/store/local_data_base.h"
#include "core/store/schedule_local_db_model.h"

namespace talvo {

// The local schedule runner: decides from the stored schedules alone when a schedule starts and
// when it ends, so that the player keeps its timetable without a network.
//
// addSchedule() has the selection worker (a background thread) read the schedule rows, through a
// connection of its own, and select among them, so that a large timetable never holds up the main
// thread; the answer to the latest request is turned into timers on the wall clock:
// - a start timer (only while idle) that makes the runner play the schedule and posts its
//   schedule message, and arms the end timer for the schedule's play length (for a schedule
//   resumed part-way: until its end plus the 56-second margin);
// - the end timer, re-armed whenever a selection names the schedule on screen, which posts
//   "end_schedule~<end text>";
// - the interruption timer, for the special schedule that will interrupt the selected one, which
//   ends the schedule on screen with "end_schedule".
// A selection also ends the schedule on screen (as its end timer would) when it is cancelled or no
// longer stored, when its stored row no longer spans now (moved later, or ended, past its
// margin), or when a special schedule that is already running must take the screen; a stored row
// that still spans now with another end moves the end timer there. A selection that no longer
// names the schedule of a pending start timer disarms it.
//
// Messages reach the listeners of responses() asynchronously, in the order posted, each under
// the error guard. The controller answers every end with addSchedule(), so the next schedule is
// chosen.
//
// A wall-clock jump of more than two seconds (NTP correction, manual change), seen by comparing
// the wall clock with the monotonic clock every five seconds, re-arms every timer for its instant
// and selects again.
//
// Lives on the main thread, as do its timers; the worker only reads rows and selects.
class FetchLocalScheduleIsolateManager : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kEndSchedule = "end_schedule";

    // The runner of the process (system clock, Qt timers), made on first use.
    static FetchLocalScheduleIsolateManager& instance();

    // A runner on the given time seam (tests make their own).
    FetchLocalScheduleIsolateManager(const Clock& clock, TimerFactory& timers,
                                     QObject* parent = nullptr);
    ~FetchLocalScheduleIsolateManager() override;

    // Re-reads the schedule rows (scheduleRows() once the answer is in) and, once the runner has
    // been started, selects again. With status "cancel" and the id of the schedule whose
    // selection armed the interruption timer, that timer is disarmed first.
    void addSchedule(const QString& status = QString(),
                     const QString& cancelScheduleId = QString());

    // Set by the controller when it first starts the runner; never cleared. Starts the wall-clock
    // watch.
    void setRunnerStarted();
    // The screen that showed the runner's schedules has gone (the player went back to its start
    // screen): the schedule on screen is forgotten, every schedule timer disarmed, selections
    // under way and messages not yet delivered dropped. The next addSchedule() selects afresh, so
    // the next screen starts a schedule under way at once.
    void stopPlaying();
    bool isRunnerStarted() const { return m_runnerStarted; }
    // True from the moment a start timer fires until that schedule ends.
    bool isRunnerPlaying() const { return m_runnerPlaying; }
    // Id of the schedule that the start timer started last ("" before the first).
    const QString& tempScheduleId() const { return m_onScreen.scheduleId; }
    // The occurrence of that schedule (its scheduleTimeStamp).
    const QString& tempScheduleTimeStamp() const { return m_onScreen.scheduleTimeStamp; }
    // The last schedule message applied.
    const SchedulePlayBackModel& scheduleModel() const { return m_scheduleModel; }
    // The rows last read from the database.
    const QList<ScheduleLocalDbModel>& scheduleRows() const { return m_scheduleRows; }
    // Id of the schedule whose selection armed the interruption timer ("" when none).
    const QString& specialScheduleId() const { return m_specialScheduleId; }
    // The database handle of the last addSchedule().
    LocalDataBase& localDb() { return m_localDb; }

    // Posts a message on responses() (live content changes use the same stream).
    void postResponse(const QString& message);

    // Sends the content-change notice "update_schedule~<contentId>~<action>~<partitionId>~
    // <fileFormat>" when the row belongs to the schedule playing (same id; the occurrence is not
    // compared) and that partition of that occurrence still holds rows. `action` is "" for a row
    // stored after its download, "update" for a changed row.
    void getContentPlayFunction(const QString& contentId, const QString& fileFormat,
                                const QString& partitionId, const QString& scheduleId,
                                const QString& scheduleTimeStamp, const QString& action);
    // The notice text of a content change.
    static QString contentChangeNotice(const QString& contentId, const QString& action,
                                       const QString& partitionId, const QString& fileFormat);

    // True when no reading or selection is under way and no message waits for delivery (tests
    // and benchmarks wait for it).
    bool isSettled() const { return m_requestsInFlight == 0 && m_outbox.isEmpty(); }

  signals:
    // Runner messages: a schedule message (this schedule starts now), "end_schedule" or
    // "end_schedule~<end text>" (the schedule on screen ends now), or "update_schedule~..." (a
    // live content change).
    void responses(const QString& message);

  private:
    struct Answer;

    // Reads the rows on the worker (from the file at `path`, or takes those read here) and, once
    // the runner has been started, selects among them there.
    void readAndSelect(const QString& path,
                       const std::optional<QList<ScheduleLocalDbModel>>& rowsReadHere);
    void _handleResponse(Answer answer);
    void apply(const ScheduleLocalDbModel& selected, const QString& message);
    void endOnScreen(const QString& message);
    void startFired(const ScheduleLocalDbModel& selected, const QString& message,
                    const QDateTime& plannedStart);
    // The stored row of the schedule on screen (same occurrence), or nullptr.
    const ScheduleLocalDbModel* storedOnScreen() const;
    // Whether the row's span, with the play margin after its end, holds now.
    bool playsNow(const ScheduleLocalDbModel& row) const;
    // The schedule on screen follows a new start or end of its stored row (still spanning now).
    void followStoredTimes();
    void checkWallClock();
    void deliverOne();

    const Clock& m_clock;
    TimerFactory& m_timers;
    Worker m_worker;

    LocalDataBase m_localDb;
    QList<ScheduleLocalDbModel> m_scheduleRows;
    SchedulePlayBackModel m_scheduleModel;
    ScheduleLocalDbModel m_onScreen;  // the schedule the start timer started last
    QString m_specialScheduleId;

    WallClockTimer m_startTimer;
    WallClockTimer m_endTimer;
    WallClockTimer m_specialTimer;
    TimerPtr m_wallClockWatch;
    qint64 m_wallMinusMonotonicMs = 0;

    bool m_runnerStarted = false;
    bool m_runnerPlaying = false;
    quint64 m_latestSelection = 0;
    int m_requestsInFlight = 0;
    QQueue<QString> m_outbox;
};

}  // namespace talvo
