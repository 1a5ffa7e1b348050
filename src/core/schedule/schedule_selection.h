#pragma once

#include <QDateTime>
#include <QList>

#include "core/runtime/clock.h"
#include "core/store/schedule_local_db_model.h"

// The rule that chooses, among the stored schedule rows, the one to play now or next.
//
// Rows are compared by the instants of their start and end texts, fraction of a second dropped.
// A row runs from its start instant (included) to its end instant (excluded).
// Special schedules take precedence over normal ones:
// - the first running row in list order decides, but a running special (not cancelled, not yet
//   ended) wins over it; the special comes back with isSpecialOnGoing and isResume set;
// - a running normal row comes back with isResume set;
// - otherwise the row that starts next wins; on equal starts a special wins over a normal row,
//   and else the earlier row in the list;
// - the row that is returned and that a special will interrupt (a special not yet started whose
//   start lies strictly inside the row's span; the earliest such special) carries isSpecial and
//   isSpecialUpcoming set and that special's start text in isSpecialUpcomingTime.
// Only specials whose end lies after now take part. The flags are set on the returned copy only.
// A row whose start or end text cannot be read takes no part (a warning names it).
namespace talvo {

// The row to play now or next, or the empty row (scheduleId "") when none. When every row is
// cancelled, the result of cancelledScenario().
ScheduleLocalDbModel findCurrentScheduleKey(const QList<ScheduleLocalDbModel>& rows,
                                            const QDateTime& now);
ScheduleLocalDbModel findCurrentScheduleKey(const QList<ScheduleLocalDbModel>& rows,
                                            const Clock& clock);

// The empty row, with isCancelOnGoingSchedule set when a cancelled row is running now.
ScheduleLocalDbModel cancelledScenario(const QList<ScheduleLocalDbModel>& rows,
                                       const QDateTime& now);
ScheduleLocalDbModel cancelledScenario(const QList<ScheduleLocalDbModel>& rows, const Clock& clock);

}  // namespace talvo
