/*
 * Reads the stored schedule rows, has one of them selected and turns that choice into timers whose
 * firing posts text messages. A request goes from addSchedule() through readAndSelect() to the
 * worker, comes back in _handleResponse() and, if no later request was made, reaches apply().
 * There the schedule on screen is checked against the fresh rows before timers are set for the
 * selected one. startFired() and endOnScreen() switch the playing state and queue a message, which
 * deliverOne() emits from the event loop.
 */
#include "core/schedule/fetch_local_schedule_isolate_manager.h"

#include <QStringList>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/schedule/schedule_selection.h"
#include "core/schedule/time_rules.h"
#include "core/store/sqlite_connection.h"

namespace talvo {
namespace {

constexpr std::chrono::seconds kWallClockCheckInterval{5};
constexpr qint64 kWallClockJumpMs = 2000;

// The time stamp tells apart occurrences of one schedule. A blank id never matches, so an empty
// selection is not taken for the schedule on screen.
bool sameOccurrence(const ScheduleLocalDbModel& a, const ScheduleLocalDbModel& b) {
    return !a.scheduleId.isEmpty() && a.scheduleId == b.scheduleId &&
           a.scheduleTimeStamp == b.scheduleTimeStamp;
}

QString endMessage(const QString& endText) {
    return QString::fromLatin1(FetchLocalScheduleIsolateManager::kEndSchedule) + u'~' + endText;
}

}  // namespace

// The worker's answer to one addSchedule(): the rows it read and, once the runner has been
// started, the schedule message of the selected row ("" when nothing is due) or a failure of the
// selection (the runner then keeps its state).
struct FetchLocalScheduleIsolateManager::Answer {
    quint64 sequence = 0;
    bool rowsRead = false;
    std::string readError;  // why the rows could not be read
    QList<ScheduleLocalDbModel> rows;
    bool selected = false;
    bool failed = false;
    QString message;
};

FetchLocalScheduleIsolateManager& FetchLocalScheduleIsolateManager::instance() {
    // Lives as long as the process, like the thread it started.
    static auto* clock = new SystemClock;
    static auto* timers = new QtTimerFactory;
    // The runner keeps references to the clock and the factory, so both are made first and never
    // deleted. As a QObject it belongs to the thread of the first call, which has to be the main
    // thread.
    static auto* runner = new FetchLocalScheduleIsolateManager(*clock, *timers);
    return *runner;
}

FetchLocalScheduleIsolateManager::FetchLocalScheduleIsolateManager(const Clock& clock,
                                                                   TimerFactory& timers,
                                                                   QObject* parent)
    : QObject(parent),
      m_clock(clock),
      m_timers(timers),
      m_worker(QStringLiteral("schedule selection")),
      m_startTimer(clock, timers),
      m_endTimer(clock, timers),
      m_specialTimer(clock, timers) {}

FetchLocalScheduleIsolateManager::~FetchLocalScheduleIsolateManager() = default;

// Requests made from now on also select; one already given to the worker keeps its old flag.
// Nothing is selected here, so an addSchedule() has to follow.
void FetchLocalScheduleIsolateManager::setRunnerStarted() {
    m_runnerStarted = true;
    if (!m_wallClockWatch) {
        m_wallMinusMonotonicMs = m_clock.now().toMSecsSinceEpoch() - m_clock.monotonicMs();
        m_wallClockWatch = m_timers.periodic(kWallClockCheckInterval, [this] { checkWallClock(); });
    }
}

// m_runnerStarted and the rows last read stay, so the next addSchedule() can select at once.
// m_requestsInFlight is left alone too, because answers under way still count themselves out in
// _handleResponse().
void FetchLocalScheduleIsolateManager::stopPlaying() {
    m_startTimer.cancel();
    m_endTimer.cancel();
    m_specialTimer.cancel();
    m_specialScheduleId.clear();
    m_runnerPlaying = false;
    m_onScreen = ScheduleLocalDbModel();
    ++m_latestSelection;  // answers still under way are for the screen that went
    m_outbox.clear();
}

void FetchLocalScheduleIsolateManager::addSchedule(const QString& status,
                                                   const QString& cancelScheduleId) {
    if (status == QLatin1String("cancel") && m_specialScheduleId == cancelScheduleId) {
        m_specialTimer.cancel();
    }
    // The worker reads the rows through a connection of its own, which sees what this thread has
    // committed. Inside a transaction of this thread what it wrote is not committed yet: then the
    // rows are read here.
    QString path;
    // Three cases reach readAndSelect(): rows set (open transaction), path set (the worker reads),
    // or neither after a failure, when the selection runs on the rows read earlier.
    std::optional<QList<ScheduleLocalDbModel>> rowsReadHere;
    try {
        m_localDb = LocalDataBase();
        m_localDb.initializeDatabase();
        if (m_localDb.connection()->inTransaction()) {
            rowsReadHere = m_localDb.retrieveSchedules();
        } else {
            path = m_localDb.connection()->path();
        }
    } catch (const std::exception& error) {
        qCWarning(lcSchedule) << "schedule rows could not be read, keeping the last ones:"
                              << error.what();
        rowsReadHere.reset();
    }
    readAndSelect(path, rowsReadHere);
}

void FetchLocalScheduleIsolateManager::readAndSelect(
    const QString& path, const std::optional<QList<ScheduleLocalDbModel>>& rowsReadHere) {
    // With requests 4 and 5 under way, _handleResponse() drops answer 4 whole, rows included,
    // whichever comes back first.
    const quint64 sequence = ++m_latestSelection;
    ++m_requestsInFlight;
    // The closure works on copies, because the members belong to the main thread and may change
    // while it runs. lastRows shares its data with m_scheduleRows until one of them is modified,
    // so that copy is cheap. now is taken at the request, so waiting for the worker does not shift
    // what counts as due.
    m_worker.run(
        [path, rowsReadHere, lastRows = m_scheduleRows, select = m_runnerStarted,
         now = m_clock.now(), sequence] {
            Answer answer;
            answer.sequence = sequence;
            if (rowsReadHere) {
                answer.rows = *rowsReadHere;
                answer.rowsRead = true;
            } else if (!path.isEmpty()) {
                try {
                    answer.rows = LocalDataBase::openForReading(path).retrieveSchedules();
                    answer.rowsRead = true;
                } catch (const std::exception& error) {
                    answer.readError = error.what();
                }
            }
            if (!select) {
                return answer;
            }
            answer.selected = true;
            try {
                const ScheduleLocalDbModel selected =
                    findCurrentScheduleKey(answer.rowsRead ? answer.rows : lastRows, now);
                // A row without an id still gets a message when it asks for the running schedule
                // to be cancelled; apply() then ends the screen.
                if (!selected.scheduleId.isEmpty() || selected.isCancelOnGoingSchedule) {
                    answer.message = SchedulePlayBackModel::scheduleMessage(selected);
                }
            } catch (const std::exception& error) {
                qCWarning(lcSchedule) << "schedule selection failed:" << error.what();
                answer.failed = true;
            } catch (...) {
                answer.failed = true;
            }
            return answer;
        },
        this, [this](Answer answer) { _handleResponse(std::move(answer)); });
}

void FetchLocalScheduleIsolateManager::_handleResponse(Answer answer) {
    // Counted before the check for a stale answer, or isSettled() would stay false after one was
    // dropped.
    --m_requestsInFlight;
    // An answer to an earlier request would undo what a later one saw.
    if (answer.sequence != m_latestSelection) {
        return;
    }
    if (!answer.readError.empty()) {
        qCWarning(lcSchedule) << "schedule rows could not be read, keeping the last ones:"
                              << answer.readError.c_str();
    }
    if (answer.rowsRead) {
        // The rows replaced are freed on the worker: 10,000 of them take milliseconds.
        m_worker.post([replaced = std::exchange(m_scheduleRows, std::move(answer.rows))] {});
    }
    if (!answer.selected || answer.failed) {
        return;
    }
    // An empty message is applied too, as an empty row: it disarms a pending start and the
    // interruption, while m_scheduleModel keeps the last message.
    ScheduleLocalDbModel selected = ScheduleLocalDbModel::empty();
    if (!answer.message.isEmpty()) {
        selected = SchedulePlayBackModel::rowFromScheduleMessage(answer.message);
        m_scheduleModel = SchedulePlayBackModel::fromJson(answer.message);
    }
    apply(selected, answer.message);
}

// First ends what may no longer play, then sets or clears the interruption, then arms a start or
// moves the end. m_scheduleRows must already hold the fresh rows, because the schedule on screen
// is judged by its stored row.
void FetchLocalScheduleIsolateManager::apply(const ScheduleLocalDbModel& selected,
                                             const QString& message) {
    const bool namesOnScreen = m_runnerPlaying && sameOccurrence(selected, m_onScreen);

    // What is on screen ends, as its end timer would, when it may no longer play or a running
    // special must take the screen.
    if (m_runnerPlaying) {
        const ScheduleLocalDbModel* stored = storedOnScreen();
        if (stored == nullptr || stored->isCancelled) {
            qCInfo(lcSchedule) << "schedule on screen" << m_onScreen.scheduleId
                               << "is cancelled or no longer stored; ending it";
            endOnScreen(endMessage(m_onScreen.endDateUTC));
        } else if (!playsNow(*stored)) {
            qCInfo(lcSchedule) << "schedule on screen" << m_onScreen.scheduleId
                               << "was moved outside now; ending it";
            endOnScreen(endMessage(m_onScreen.endDateUTC));
        } else if (selected.scheduleId.isEmpty() && selected.isCancelOnGoingSchedule) {
            endOnScreen(endMessage(selected.endDateUTC));
        } else if (selected.isSpecialOnGoing && !selected.scheduleId.isEmpty() && !namesOnScreen) {
            qCInfo(lcSchedule) << "running special schedule" << selected.scheduleId
                               << "takes the screen from" << m_onScreen.scheduleId;
            endOnScreen(endMessage(m_onScreen.endDateUTC));
        }
        if (m_runnerPlaying) {
            followStoredTimes();
        }
    }

    // The interruption by the special schedule that the selection announces, and only that one.
    if (!selected.scheduleId.isEmpty() && selected.isSpecial && selected.isSpecialUpcoming) {
        m_specialScheduleId = selected.scheduleId;
        m_specialTimer.arm(localInstant(selected.isSpecialUpcomingTime), [this] {
            if (m_runnerPlaying) {
                endOnScreen(QString::fromLatin1(kEndSchedule));
            }
        });
    } else {
        m_specialTimer.cancel();
        m_specialScheduleId.clear();
    }

    if (selected.scheduleId.isEmpty()) {
        m_startTimer.cancel();
        return;
    }
    // When idle, the start timer is armed; when this same occurrence plays, its end timer is set
    // again. Another ordinary schedule selected while one plays arms nothing and has to be
    // selected again after the end.
    if (!m_runnerPlaying) {
        const QDateTime start =
            selected.isResume ? m_clock.now() : localInstant(selected.startDateUTC);
        m_startTimer.arm(
            start, [this, selected, message, start] { startFired(selected, message, start); });
    } else if (namesOnScreen) {
        m_endTimer.arm(localInstant(selected.endDateUTC).addSecs(kPlayMargin.count()),
                       [this] { endOnScreen(endMessage(m_onScreen.endDateUTC)); });
    }
}

void FetchLocalScheduleIsolateManager::followStoredTimes() {
    const ScheduleLocalDbModel* stored = storedOnScreen();
    if (stored == nullptr || (stored->startDateUTC == m_onScreen.startDateUTC &&
                              stored->endDateUTC == m_onScreen.endDateUTC)) {
        return;
    }
    // Still spanning now (playsNow), with a new end: it plays to that end and its margin.
    m_onScreen.startDateUTC = stored->startDateUTC;
    // The end message reads this field when the timer fires, so it carries the new end text.
    m_onScreen.endDateUTC = stored->endDateUTC;
    m_onScreen.timeDifferenceInSec = stored->timeDifferenceInSec;
    m_endTimer.arm(localInstant(stored->endDateUTC).addSecs(kPlayMargin.count()),
                   [this] { endOnScreen(endMessage(m_onScreen.endDateUTC)); });
}

// The start is inside the span, the end with its margin outside. With a margin of 56 seconds, a
// row from 10:00:00 to 10:30:00 plays until just before 10:30:56.
bool FetchLocalScheduleIsolateManager::playsNow(const ScheduleLocalDbModel& row) const {
    try {
        const QDateTime now = m_clock.now();
        return localInstant(row.startDateUTC) <= now &&
               now < localInstant(row.endDateUTC).addSecs(kPlayMargin.count());
    } catch (const TimeTextError& error) {
        qCWarning(lcSchedule) << "schedule" << row.scheduleId
                              << "has times that cannot be read:" << error.what();
        return false;
    }
}

void FetchLocalScheduleIsolateManager::startFired(const ScheduleLocalDbModel& selected,
                                                  const QString& message,
                                                  const QDateTime& plannedStart) {
    m_runnerPlaying = true;
    m_onScreen = selected;
    QDateTime end;
    bool lengthOk = false;
    const qint64 playLengthSec = selected.timeDifferenceInSec.toLongLong(&lengthOk);
    // A resumed schedule starts late, so its full length would run too far: 10:00 to 10:30 has
    // length 1856, which from 10:10 would end at 10:40:56. It gets its own end plus margin,
    // 10:30:56. An empty or non-numeric length clears lengthOk and is handled the same way.
    if (selected.isResume || !lengthOk) {
        if (!selected.isResume) {
            qCWarning(lcSchedule) << "schedule" << selected.scheduleId
                                  << "has no readable play length; playing to its end";
        }
        end = localInstant(selected.endDateUTC).addSecs(kPlayMargin.count());
    } else {
        // The length already holds the margin: 10:00:00 plus 1856 seconds is 10:30:56. Counting
        // from the planned start keeps a late timer from pushing the end back.
        end = plannedStart.addSecs(playLengthSec);
    }
    m_endTimer.arm(end, [this] { endOnScreen(endMessage(m_onScreen.endDateUTC)); });
    postResponse(message);
}

// m_onScreen is kept, so tempScheduleId() still names the schedule that ended. The end timer is
// cancelled because an end from apply() or the interruption timer comes early and would otherwise
// be announced twice.
void FetchLocalScheduleIsolateManager::endOnScreen(const QString& message) {
    m_runnerPlaying = false;
    m_endTimer.cancel();
    postResponse(message);
}

// The pointer leads into m_scheduleRows, so it holds until _handleResponse() replaces that list.
const ScheduleLocalDbModel* FetchLocalScheduleIsolateManager::storedOnScreen() const {
    for (const ScheduleLocalDbModel& row : m_scheduleRows) {
        if (sameOccurrence(row, m_onScreen)) {
            return &row;
        }
    }
    return nullptr;
}

void FetchLocalScheduleIsolateManager::checkWallClock() {
    // Both clocks advance alike, so their difference changes when the wall clock is set. If the
    // wall clock gains 8 seconds while the monotonic clock gains 5, jumpMs is 3000; setting it
    // back gives a negative value, hence qAbs().
    const qint64 offset = m_clock.now().toMSecsSinceEpoch() - m_clock.monotonicMs();
    const qint64 jumpMs = offset - m_wallMinusMonotonicMs;
    // Replaced at every check, so small drifts do not add up from one check to the next.
    m_wallMinusMonotonicMs = offset;
    if (qAbs(jumpMs) <= kWallClockJumpMs) {
        return;
    }
    qCWarning(lcSchedule) << "wall clock jumped by" << jumpMs / 1000.0
                          << "s; re-arming schedule timers and selecting again";
    // Re-armed before selecting, because the answer comes later and the timers must fit the new
    // time until then.
    m_startTimer.rearm();
    m_endTimer.rearm();
    m_specialTimer.rearm();
    addSchedule();
}

// The queued call runs once control is back in the event loop, so listeners do not run in the
// middle of apply() or a timer handler.
void FetchLocalScheduleIsolateManager::postResponse(const QString& message) {
    m_outbox.enqueue(message);
    QMetaObject::invokeMethod(
        this, [this] { deliverOne(); }, Qt::QueuedConnection);
}

QString FetchLocalScheduleIsolateManager::contentChangeNotice(const QString& contentId,
                                                              const QString& action,
                                                              const QString& partitionId,
                                                              const QString& fileFormat) {
    // An empty field keeps its place: item c1 without an action, in partition p1 with format PDF,
    // gives "update_schedule~c1~~p1~PDF".
    return QStringList{QStringLiteral("update_schedule"), contentId, action, partitionId,
                       fileFormat}
        .join(u'~');
}

void FetchLocalScheduleIsolateManager::getContentPlayFunction(
    const QString& contentId, const QString& fileFormat, const QString& partitionId,
    const QString& scheduleId, const QString& scheduleTimeStamp, const QString& action) {
    if (!m_runnerPlaying || tempScheduleId() != scheduleId) {
        return;
    }
    if (m_localDb.queryContentList(scheduleId, scheduleTimeStamp, partitionId).isEmpty()) {
        return;
    }
    postResponse(contentChangeNotice(contentId, action, partitionId, fileFormat));
}

void FetchLocalScheduleIsolateManager::deliverOne() {
    if (m_outbox.isEmpty()) {
        return;
    }
    // Taken out before the emit, so a listener may post more messages or call stopPlaying()
    // without repeating this one.
    const QString message = m_outbox.dequeue();
    ErrorGuard::run("schedule runner message", [&] { emit responses(message); });
}

}  // namespace talvo
