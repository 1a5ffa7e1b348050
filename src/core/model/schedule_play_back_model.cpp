/*
 * Converts schedule rows to and from the JSON text of the schedule message, and cuts such a
 * message down to the playback record. Both readers take the same path: the text is parsed to an
 * object, then every column is read and type-checked into a full row. The writer and the row
 * reader name the same keys, so a column must be added to or removed from both together. Nothing
 * is kept between calls.
 */
#include "core/model/schedule_play_back_model.h"

#include <nlohmann/json.hpp>

namespace talvo {
namespace {

using Json = nlohmann::ordered_json;

// JSON strings hold UTF-8 while QString holds UTF-16, so each text of a row passes through here
// before it is stored in the object.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// Turns the library's parse error into ScheduleMessageError, so that callers handle one error
// type. Text such as [1] is valid JSON but is refused too; without that check it would be reported
// as lacking its first key.
Json parseObject(const QString& message) {
    Json json;
    try {
        json = Json::parse(message.toStdString());
    } catch (const Json::parse_error& error) {
        throw ScheduleMessageError(std::string("schedule message is not JSON: ") + error.what());
    }
    if (!json.is_object()) {
        throw ScheduleMessageError("schedule message is not a JSON object");
    }
    return json;
}

// An empty string is accepted, a null or a number is not. The type is tested before get, which
// would otherwise throw the library's own exception instead of ScheduleMessageError.
QString text(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end()) {
        throw ScheduleMessageError(std::string("schedule message lacks \"") + key + "\"");
    }
    if (!it->is_string()) {
        throw ScheduleMessageError(std::string("schedule message: \"") + key +
                                   "\" is not a string");
    }
    return QString::fromStdString(it->get<std::string>());
}

// Only true and false pass: 0, 1 and "true" are refused rather than converted.
bool truth(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end()) {
        throw ScheduleMessageError(std::string("schedule message lacks \"") + key + "\"");
    }
    if (!it->is_boolean()) {
        throw ScheduleMessageError(std::string("schedule message: \"") + key +
                                   "\" is not a boolean");
    }
    return it->get<bool>();
}

// Columns are read in message order and the first bad one ends the reading. A message lacking both
// "resumeDuration" and "syncType" is reported for "resumeDuration".
ScheduleLocalDbModel rowOf(const Json& json) {
    ScheduleLocalDbModel row;
    row.scheduleId = text(json, "scheduleId");
    row.scheduleName = text(json, "scheduleName");
    row.scheduleTimeStamp = text(json, "scheduleTimeStamp");
    row.isResume = truth(json, "isResume");
    row.resumeDuration = text(json, "resumeDuration");
    row.startDateUTC = text(json, "startDateUTC");
    row.endDateUTC = text(json, "endDateUTC");
    row.timeDifferenceInSec = text(json, "timeDifferenceInSec");
    row.isCancelled = truth(json, "isCancelled");
    row.isCancelOnGoingSchedule = truth(json, "isCancelOnGoingSchedule");
    row.isSpecial = truth(json, "isSpecial");
    row.isSpecialUpcoming = truth(json, "isSpecialUpcoming");
    row.isSpecialOnGoing = truth(json, "isSpecialOnGoing");
    row.isSpecialUpcomingTime = text(json, "isSpecialUpcomingTime");
    row.contentLength = text(json, "contentLength");
    row.dynamicLayout = text(json, "dynamicLayout");
    row.syncType = text(json, "syncType");
    row.parentId = text(json, "parentId");
    return row;
}

}  // namespace

// Goes through the full row, so a message without "parentId" is refused although this record does
// not keep that column.
SchedulePlayBackModel SchedulePlayBackModel::fromJson(const QString& message) {
    const ScheduleLocalDbModel row = rowOf(parseObject(message));
    SchedulePlayBackModel model;
    model.scheduleId = row.scheduleId;
    model.scheduleName = row.scheduleName;
    model.scheduleTimeStamp = row.scheduleTimeStamp;
    model.isResume = row.isResume;
    model.startDateUTC = row.startDateUTC;
    model.endDateUTC = row.endDateUTC;
    model.timeDifferenceInSec = row.timeDifferenceInSec;
    model.isCancelOnGoingSchedule = row.isCancelOnGoingSchedule;
    model.isSpecial = row.isSpecial;
    model.isSpecialUpcoming = row.isSpecialUpcoming;
    model.isSpecialUpcomingTime = row.isSpecialUpcomingTime;
    model.dynamicLayout = row.dynamicLayout;
    return model;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// of the message. The result is compact, on one line.
QString SchedulePlayBackModel::scheduleMessage(const ScheduleLocalDbModel& row) {
    Json json = Json::object();
    json["scheduleId"] = utf8(row.scheduleId);
    json["scheduleName"] = utf8(row.scheduleName);
    json["scheduleTimeStamp"] = utf8(row.scheduleTimeStamp);
    json["isResume"] = row.isResume;
    json["resumeDuration"] = utf8(row.resumeDuration);
    json["startDateUTC"] = utf8(row.startDateUTC);
    json["endDateUTC"] = utf8(row.endDateUTC);
    json["timeDifferenceInSec"] = utf8(row.timeDifferenceInSec);
    json["isCancelled"] = row.isCancelled;
    json["isCancelOnGoingSchedule"] = row.isCancelOnGoingSchedule;
    json["isSpecial"] = row.isSpecial;
    json["isSpecialUpcoming"] = row.isSpecialUpcoming;
    json["isSpecialOnGoing"] = row.isSpecialOnGoing;
    json["isSpecialUpcomingTime"] = utf8(row.isSpecialUpcomingTime);
    json["contentLength"] = utf8(row.contentLength);
    json["dynamicLayout"] = utf8(row.dynamicLayout);
    json["syncType"] = utf8(row.syncType);
    json["parentId"] = utf8(row.parentId);
    // Texts that are not valid UTF-16 are written with replacement characters, never thrown on.
    return QString::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Also returns the six columns that fromJson drops, such as "syncType" and "contentLength".
ScheduleLocalDbModel SchedulePlayBackModel::rowFromScheduleMessage(const QString& message) {
    return rowOf(parseObject(message));
}

}  // namespace talvo
