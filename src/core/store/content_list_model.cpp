/*
 * Converts a ContentListModel to and from a row map. toMap() and fromMap() must use the same keys,
 * so a new column belongs in both or its value is lost on the way through.
 */
#include "core/store/content_list_model.h"

#include "core/store/row_map.h"

namespace talvo {
namespace {
constexpr const char* kTable = "contListTable";
}  // namespace

QVariantMap ContentListModel::toMap() const {
    return {
        {QStringLiteral("partitionId"), partitionId},
        {QStringLiteral("scheduleId"), scheduleId},
        {QStringLiteral("scheduleTimeStamp"), scheduleTimeStamp},
    };
}

ContentListModel ContentListModel::fromMap(const QVariantMap& map) {
    ContentListModel row;
    row.partitionId = row_map::text(map, "partitionId", kTable);
    row.scheduleId = row_map::text(map, "scheduleId", kTable);
    row.scheduleTimeStamp = row_map::text(map, "scheduleTimeStamp", kTable);
    return row;
}

}  // namespace talvo
