/*
 * Converts a ContentModel to and from the map form of a "contTable" row. toMap() writes the fields
 * under their column names and fromMap() reads the same names back, so the two lists have to
 * change together. Nearly all columns pass through row_map::text; isSupportContent and position
 * are the exceptions and have their own conversions.
 */
#include "core/store/content_model.h"

#include "core/store/row_map.h"

namespace talvo {
namespace {
// Passed with the column name to each row_map::text call; the reads of isSupportContent and
// position do without it.
constexpr const char* kTable = "contTable";
}  // namespace

// The keys are matched by exact spelling, capitals included, so "contentid" would not be found as
// "contentId". The order of the entries has no effect, because QVariantMap sorts by key.
QVariantMap ContentModel::toMap() const {
    return {
        {QStringLiteral("contentId"), contentId},
        {QStringLiteral("scheduleTimeStamp"), scheduleTimeStamp},
        {QStringLiteral("contentName"), contentName},
        {QStringLiteral("partitionId"), partitionId},
        {QStringLiteral("fileName"), fileName},
        {QStringLiteral("fileType"), fileType},
        {QStringLiteral("fileLocalPath"), fileLocalPath},
        {QStringLiteral("fileFormat"), fileFormat},
        {QStringLiteral("scheduleId"), scheduleId},
        {QStringLiteral("scheduleName"), scheduleName},
        {QStringLiteral("url"), url},
        {QStringLiteral("signedUrl"), signedUrl},
        {QStringLiteral("fileSize"), fileSize},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("transition"), transition},
        {QStringLiteral("startTransition"), startTransition},
        {QStringLiteral("endTransition"), endTransition},
        {QStringLiteral("volume"), volume},
        {QStringLiteral("isSupportContent"), row_map::truthValue(isSupportContent)},
        {QStringLiteral("htmlUrl"), htmlUrl},
        {QStringLiteral("scriptUrl"), scriptUrl},
        {QStringLiteral("latitude"), latitude},
        {QStringLiteral("longitude"), longitude},
        {QStringLiteral("temperature"), temperature},
        {QStringLiteral("backgroundColor"), backgroundColor},
        {QStringLiteral("textColor"), textColor},
        {QStringLiteral("timeZone"), timeZone},
        {QStringLiteral("rssDisplayType"), rssDisplayType},
        {QStringLiteral("rssFeedUrl"), rssFeedUrl},
        {QStringLiteral("htmlContent"), htmlContent},
        {QStringLiteral("htmlStyle"), htmlStyle},
        {QStringLiteral("templateContent"), templateContent},
        {QStringLiteral("contentAction"), contentAction},
        {QStringLiteral("volumePlayRangeType"), volumePlayRangeType},
        {QStringLiteral("volumePlayRange"), volumePlayRange},
        {QStringLiteral("orientation"), orientation},
        {QStringLiteral("position"), position},
    };
}

// Fills a default row field by field. An exception from row_map::text leaves the function at once,
// so the caller never gets a half-filled row.
ContentModel ContentModel::fromMap(const QVariantMap& map) {
    ContentModel row;
    row.contentId = row_map::text(map, "contentId", kTable);
    row.scheduleTimeStamp = row_map::text(map, "scheduleTimeStamp", kTable);
    row.contentName = row_map::text(map, "contentName", kTable);
    row.partitionId = row_map::text(map, "partitionId", kTable);
    row.fileName = row_map::text(map, "fileName", kTable);
    row.fileType = row_map::text(map, "fileType", kTable);
    row.fileLocalPath = row_map::text(map, "fileLocalPath", kTable);
    row.fileFormat = row_map::text(map, "fileFormat", kTable);
    row.scheduleId = row_map::text(map, "scheduleId", kTable);
    row.scheduleName = row_map::text(map, "scheduleName", kTable);
    row.url = row_map::text(map, "url", kTable);
    row.signedUrl = row_map::text(map, "signedUrl", kTable);
    // Columns that look numeric, such as fileSize, duration and volume, go through the text helper
    // like the others. Code that calculates with them has to convert them and deal with a text
    // that is not a number.
    row.fileSize = row_map::text(map, "fileSize", kTable);
    row.duration = row_map::text(map, "duration", kTable);
    row.transition = row_map::text(map, "transition", kTable);
    row.startTransition = row_map::text(map, "startTransition", kTable);
    row.endTransition = row_map::text(map, "endTransition", kTable);
    row.volume = row_map::text(map, "volume", kTable);
    // The counterpart of row_map::truthValue in toMap(). The two helpers belong together: changing
    // the stored form on one side only would break the round trip.
    row.isSupportContent = row_map::truth(map, "isSupportContent");
    row.htmlUrl = row_map::text(map, "htmlUrl", kTable);
    row.scriptUrl = row_map::text(map, "scriptUrl", kTable);
    row.latitude = row_map::text(map, "latitude", kTable);
    row.longitude = row_map::text(map, "longitude", kTable);
    row.temperature = row_map::text(map, "temperature", kTable);
    row.backgroundColor = row_map::text(map, "backgroundColor", kTable);
    row.textColor = row_map::text(map, "textColor", kTable);
    row.timeZone = row_map::text(map, "timeZone", kTable);
    row.rssDisplayType = row_map::text(map, "rssDisplayType", kTable);
    row.rssFeedUrl = row_map::text(map, "rssFeedUrl", kTable);
    row.htmlContent = row_map::text(map, "htmlContent", kTable);
    row.htmlStyle = row_map::text(map, "htmlStyle", kTable);
    row.templateContent = row_map::text(map, "templateContent", kTable);
    row.contentAction = row_map::text(map, "contentAction", kTable);
    row.volumePlayRangeType = row_map::text(map, "volumePlayRangeType", kTable);
    row.volumePlayRange = row_map::text(map, "volumePlayRange", kTable);
    row.orientation = row_map::text(map, "orientation", kTable);
    // Absent (a row made before the column existed) reads as 0.
    row.position = map.value(QStringLiteral("position"), 0).toInt();
    // A position that is present but NULL or not a number also ends up as 0, since toInt() gives 0
    // when it cannot convert, while the text "7" gives 7. A 0 in the row therefore does not prove
    // that the column held one.
    return row;
}

}  // namespace talvo
