/*
 * Row texts become epoch milliseconds before anything is compared, and each span points back to
 * its row by list index. The main selection drops cancelled and unreadable rows, gathers the
 * specials that have not ended, then walks the rest in list order: the first running row settles
 * the answer, while rows still to come compete for the earliest start. With no usable row left,
 * control passes to the check on cancelled rows. No state survives a call, and the stored rows are
 * never changed.
 */
#include "core/schedule/schedule_selection.h"

#include <optional>
#include <vector>

#include "core/runtime/logging.h"
#include "core/schedule/time_rules.h"

namespace talvo {
namespace {

// A row's span in milliseconds since the epoch, each end cut to the whole second.
struct Span {
    qsizetype index = 0;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

std::optional<Span> spanOf(const QList<ScheduleLocalDbModel>& rows, qsizetype index) {
    const ScheduleLocalDbModel& row = rows.at(index);
    try {
        // Only the row's ends are cut, not now: an end at 10:00:00.900 counts as 10:00:00.000, so
        // at 10:00:00.500 the row is already over.
        return Span{index, localInstantSecs(row.startDateUTC) * 1000,
                    localInstantSecs(row.endDateUTC) * 1000};
    } catch (const TimeTextError& error) {
        // Catching here keeps one bad text from ending the whole selection.
        qCWarning(lcSchedule).noquote() << "schedule" << row.scheduleId << row.scheduleTimeStamp
                                        << "takes no part in selection:" << error.what();
        return std::nullopt;
    }
}

// Marks the coming interruption of `row` (span `span`) by the earliest special not yet started
// whose start lies strictly inside the span.
void markComingInterruption(ScheduleLocalDbModel& row, const Span& span,
                            const QList<ScheduleLocalDbModel>& rows,
                            const std::vector<Span>& specials, std::int64_t nowMs) {
    const Span* earliest = nullptr;
    for (const Span& special : specials) {
        // The strict comparison with the span's start also stops a special from interrupting
        // itself. For a row from 10:00 to 12:00 with specials at 11:30 and 11:00, the 11:00 one is
        // kept.
        if (special.startMs > nowMs && special.startMs > span.startMs &&
            special.startMs < span.endMs &&
            (earliest == nullptr || special.startMs < earliest->startMs)) {
            earliest = &special;
        }
    }
    if (earliest != nullptr) {
        row.isSpecialUpcoming = true;
        // After this, isSpecial on the copy no longer tells whether the stored row was special.
        row.isSpecial = true;
        row.isSpecialUpcomingTime = rows.at(earliest->index).startDateUTC;
    }
}

}  // namespace

ScheduleLocalDbModel findCurrentScheduleKey(const QList<ScheduleLocalDbModel>& rows,
                                            const QDateTime& now) {
    const std::int64_t nowMs = now.toMSecsSinceEpoch();

    std::vector<Span> active;
    std::vector<Span> specials;  // active specials that have not ended
    active.reserve(static_cast<std::size_t>(rows.size()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows.at(i).isCancelled) {
            continue;
        }
        const auto span = spanOf(rows, i);
        if (!span) {
            continue;
        }
        active.push_back(*span);
        if (rows.at(i).isSpecial && span->endMs > nowMs) {
            specials.push_back(*span);
        }
    }
    // This also holds for an empty list or one whose uncancelled rows are all unreadable.
    if (active.empty()) {
        return cancelledScenario(rows, now);
    }

    const Span* next = nullptr;  // the row not yet started that starts first
    for (const Span& span : active) {
        const ScheduleLocalDbModel& row = rows.at(span.index);
        // A future row does not end the loop, because a row later in the list may be running
        // already.
        if (nowMs < span.startMs) {
            const bool earlier = next == nullptr || span.startMs < next->startMs;
            const bool specialOnTie = next != nullptr && span.startMs == next->startMs &&
                                      row.isSpecial && !rows.at(next->index).isSpecial;
            if (earlier || specialOnTie) {
                next = &span;
            }
        } else if (nowMs < span.endMs) {
            // Running: a row counts as started from its very start instant, so that a selection
            // made exactly then (a timer fires on the instant) neither skips it nor a special
            // that starts then.
            for (const Span& special : specials) {
                // Among several running specials the first in list order wins, not the earliest
                // start. If the row is itself special, this loop finds that same row.
                if (special.startMs <= nowMs && nowMs < special.endMs) {
                    ScheduleLocalDbModel result = rows.at(special.index);
                    result.isSpecialOnGoing = true;
                    result.isResume = true;
                    return result;
                }
            }
            ScheduleLocalDbModel result = row;
            result.isResume = true;
            markComingInterruption(result, span, rows, specials, nowMs);
            return result;
        }
        // Over: passed over.
    }
    if (next == nullptr) {
        return ScheduleLocalDbModel::empty();
    }
    ScheduleLocalDbModel result = rows.at(next->index);
    // This row has not started, so isResume is left as stored.
    markComingInterruption(result, *next, rows, specials, nowMs);
    return result;
}

ScheduleLocalDbModel findCurrentScheduleKey(const QList<ScheduleLocalDbModel>& rows,
                                            const Clock& clock) {
    return findCurrentScheduleKey(rows, clock.now());
}

ScheduleLocalDbModel cancelledScenario(const QList<ScheduleLocalDbModel>& rows,
                                       const QDateTime& now) {
    const std::int64_t nowMs = now.toMSecsSinceEpoch();
    ScheduleLocalDbModel result = ScheduleLocalDbModel::empty();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (!rows.at(i).isCancelled) {
            continue;
        }
        const auto span = spanOf(rows, i);
        // One match is enough, since the result carries only the flag and not which row was
        // running.
        if (span && span->startMs <= nowMs && nowMs < span->endMs) {
            result.isCancelOnGoingSchedule = true;
            break;
        }
    }
    return result;
}

ScheduleLocalDbModel cancelledScenario(const QList<ScheduleLocalDbModel>& rows,
                                       const Clock& clock) {
    return cancelledScenario(rows, clock.now());
}

}  // namespace talvo
