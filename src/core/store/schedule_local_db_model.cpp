/*
 * Converts a schedule record to and from a map keyed by column name. Inserting a schedule goes
 * through toMap(), whose keys are checked against the table's columns before the values are bound.
 * fromMap() goes the other way, using the shared row conversions for absent values.
 */
#include "core/store/schedule_local_db_model.h"

#include "core/store/row_map.h"

namespace talvo {
namespace {
// Names the table in error messages only; no SQL is built from it.
constexpr const char* kTable = "schTable";
}  // namespace

QVariantMap ScheduleLocalDbModel::toMap() const {
    // The keys must be exactly the used schedule columns, or the insert throws. The order of the
    // entries is free, since the map sorts them by key.
    return {
        {QStringLiteral("scheduleId"), scheduleId},
        {QStringLiteral("scheduleName"), scheduleName},
        {QStringLiteral("scheduleTimeStamp"), scheduleTimeStamp},
        {QStringLiteral("isResume"), row_map::truthValue(isResume)},
        {QStringLiteral("resumeDuration"), resumeDuration},
        {QStringLiteral("startDateUTC"), startDateUTC},
        {QStringLiteral("endDateUTC"), endDateUTC},
        {QStringLiteral("timeDifferenceInSec"), timeDifferenceInSec},
        {QStringLiteral("isCancelled"), row_map::truthValue(isCancelled)},
        {QStringLiteral("isCancelOnGoingSchedule"), row_map::truthValue(isCancelOnGoingSchedule)},
        {QStringLiteral("isSpecial"), row_map::truthValue(isSpecial)},
        {QStringLiteral("isSpecialUpcoming"), row_map::truthValue(isSpecialUpcoming)},
        {QStringLiteral("isSpecialOnGoing"), row_map::truthValue(isSpecialOnGoing)},
        {QStringLiteral("isSpecialUpcomingTime"), isSpecialUpcomingTime},
        {QStringLiteral("contentLength"), contentLength},
        {QStringLiteral("dynamicLayout"), dynamicLayout},
        {QStringLiteral("syncType"), syncType},
        {QStringLiteral("parentId"), parentId},
    };
}

// A missing or NULL text column throws, so no half-filled record is returned. scheduleFrom() in
// the database code fills the same fields by column index, so a new field has to be added in both.
ScheduleLocalDbModel ScheduleLocalDbModel::fromMap(const QVariantMap& map) {
    ScheduleLocalDbModel row;
    row.scheduleId = row_map::text(map, "scheduleId", kTable);
    row.scheduleName = row_map::text(map, "scheduleName", kTable);
    row.scheduleTimeStamp = row_map::text(map, "scheduleTimeStamp", kTable);
    // An absent truth column gives false instead of throwing, unlike the text columns around it.
    row.isResume = row_map::truth(map, "isResume");
    row.resumeDuration = row_map::text(map, "resumeDuration", kTable);
    row.startDateUTC = row_map::text(map, "startDateUTC", kTable);
    row.endDateUTC = row_map::text(map, "endDateUTC", kTable);
    row.timeDifferenceInSec = row_map::text(map, "timeDifferenceInSec", kTable);
    row.isCancelled = row_map::truth(map, "isCancelled");
    row.isCancelOnGoingSchedule = row_map::truth(map, "isCancelOnGoingSchedule");
    row.isSpecial = row_map::truth(map, "isSpecial");
    row.isSpecialUpcoming = row_map::truth(map, "isSpecialUpcoming");
    row.isSpecialOnGoing = row_map::truth(map, "isSpecialOnGoing");
    row.isSpecialUpcomingTime = row_map::text(map, "isSpecialUpcomingTime", kTable);
    row.contentLength = row_map::text(map, "contentLength", kTable);
    row.dynamicLayout = row_map::text(map, "dynamicLayout", kTable);
    row.syncType = row_map::text(map, "syncType", kTable);
    row.parentId = row_map::text(map, "parentId", kTable);
    return row;
}

}  // namespace talvo
