/*
 * Stores a collected timetable in the local database within one transaction and hands on the files
 * that still have to be fetched. Both public entries lead to ingest(): replacing clears the stored
 * tasks first, while merging lets makeRoomForMerge() clear what gives way. An accepted schedule
 * gets its row, then its partitions, then their items. Items that need no file, or whose file is
 * in place, are stored at once; the rest go to downloadQueue, which downloadList() thins out for
 * the download hook. An exception inside the transaction empties the result, yet re-evaluation is
 * asked for either way.
 */
#include "core/schedule/schedule_ingestion.h"

#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/backend/content_folder.h"
#include "core/backend/url_file_name.h"
#include "core/model/json_text.h"
#include "core/runtime/logging.h"
#include "core/schedule/content_kinds.h"
#include "core/schedule/time_rules.h"

namespace talvo {
namespace {

namespace kinds = content_kinds;

// The separator keeps different ids from joining to the same text: without it, "1" with "23" and
// "12" with "3" would give one key.
QString rowKey(const ContentModel& row) {
    // Unit separators cannot occur in the ids the backend sends.
    return row.contentId + u'\x1f' + row.partitionId + u'\x1f' + row.scheduleId + u'\x1f' +
           row.scheduleTimeStamp;
}

// Whether an item of this file-type kind is a file to be fetched (IMAGE, VIDEO, PDF,
// TEMPLATE_HTML_CONTENT, UNKNOWN) rather than a row that plays at once.
bool isFileItem(const QString& kind) {
    // Decided by exclusion, with the same three tests that lead contentRow() to its last branch.
    // The two must change together, because ingest() demands a file name from the items accepted
    // here and only that branch sets one.
    return kind != QLatin1String(kinds::kWidget) &&
           kind != QLatin1String(kinds::kTemplateHtmlUrl) && !kinds::isWebKind(kind);
}

}  // namespace

ScheduleIngestion::ScheduleIngestion(Hooks hooks) : m_hooks(std::move(hooks)) {}

// Gives an object whose one key, "scheduleIds", holds the ids as an array in the order received,
// repeats included.
QString ScheduleIngestion::syncBody(const QList<NonSyncScheduleIds>& ids) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const NonSyncScheduleIds& id : ids) {
        list.push_back(id.scheduleId().toStdString());
    }
    nlohmann::ordered_json body;
    body["scheduleIds"] = std::move(list);
    return QString::fromUtf8(jsonText(body));
}

QString ScheduleIngestion::layoutText(const nlohmann::ordered_json& gridLayout) {
    return QString::fromUtf8(jsonText(gridLayout));
}

QString ScheduleIngestion::playLength(const QString& startDateUtc, const QString& endDateUtc) {
    // Between the two instants, so that a span over a daylight-saving change has its real length.
    const std::int64_t span = localInstantSecs(endDateUtc) - localInstantSecs(startDateUtc);
    // The margin is part of the stored length, which the runner counts from the planned start.
    // With a margin of 56 seconds, 10:00 to 10:30 gives 1800 + 56 = "1856"; 01:00 to 04:00 in a
    // night that skips an hour gives 7200 + 56 = "7256".
    return QString::number(span + kPlayMargin.count());
}

// The resume and cancel fields and the upcoming and running special fields get neutral values; the
// rest comes from the schedule and the arguments. Missing optional values become empty text or
// false.
ScheduleLocalDbModel ScheduleIngestion::scheduleRow(const ScheduleModel& schedule,
                                                    const QString& playLength,
                                                    const QString& syncType,
                                                    const QString& parentId) {
    ScheduleLocalDbModel row;
    row.scheduleId = schedule.scheduleId().value_or(QString());
    row.scheduleName = schedule.scheduleName();
    row.scheduleTimeStamp = schedule.scheduleTimeStamp().value_or(QString());
    row.isResume = false;
    row.resumeDuration = QString();
    row.startDateUTC = schedule.startDateUtc().value_or(QString());
    row.endDateUTC = schedule.endDateUtc().value_or(QString());
    row.timeDifferenceInSec = playLength;
    row.isCancelled = false;
    row.isCancelOnGoingSchedule = false;
    row.isSpecial = schedule.isSpecial().value_or(false);
    row.isSpecialUpcoming = false;
    row.isSpecialOnGoing = false;
    row.isSpecialUpcomingTime = QString();
    row.contentLength = QString();
    row.dynamicLayout = layoutText(schedule.gridLayout());
    row.syncType = syncType;
    row.parentId = parentId;
    return row;
}

ContentModel ScheduleIngestion::contentRow(const ScheduleModel& schedule,
                                           const QString& partitionId, const Content& item,
                                           int position) {
    ContentModel row;
    row.contentId = item.contentId().value_or(QString());
    row.scheduleTimeStamp = schedule.scheduleTimeStamp().value_or(QString());
    row.contentName = item.name().value_or(QString());
    row.partitionId = partitionId;
    const QString fileType = item.fileType().value_or(QString());
    // The same raw type feeds two fields: getUrlType() gives fileType here, and getUrlFormat()
    // gives the kind that chooses the branch below.
    row.fileType = kinds::getUrlType(fileType);
    row.scheduleId = schedule.scheduleId().value_or(QString());
    row.scheduleName = schedule.scheduleName();
    row.url = item.url();
    row.signedUrl = item.signedUrl().value_or(QString());
    row.fileSize = QString::number(item.fileSize());
    row.duration = QString::number(item.duration());
    row.volume = QString::number(item.volume());
    row.transition = item.transitions().isEmpty() ? QString() : item.transitions().first();
    row.startTransition = item.startTransition();
    row.endTransition = item.endTransition();
    row.isSupportContent = false;
    row.htmlUrl = item.htmlUrl();
    row.scriptUrl = item.scriptUrl();
    row.latitude = realNumberText(item.latitude());
    row.longitude = realNumberText(item.longitude());
    row.temperature = item.temperature();
    row.backgroundColor = item.backgroundColor();
    row.textColor = item.textColor();
    row.timeZone = item.timeZone();
    row.rssDisplayType = item.rssDisplayType();
    row.rssFeedUrl = item.rssFeedUrl();
    row.htmlContent = item.htmlContent();
    row.contentAction = item.contentAction();
    row.volumePlayRangeType = item.volumePlayRangeType();
    // An empty list is stored as empty text rather than as an empty JSON array.
    row.volumePlayRange = item.volumePlayRange().isEmpty()
                              ? QString()
                              : QString::fromUtf8(listToJsonText(item.volumePlayRange()));
    row.orientation = item.orientation();
    row.position = position;

    const QString kind = kinds::getUrlFormat(fileType);
    // Template content is stored in one of two forms: JSON text for a template URL, this
    // listToString() text for the other kinds.
    const QString templateText = listToString(item.templateContent());
    if (kind == QLatin1String(kinds::kWidget)) {
        row.fileFormat = kinds::widgetKind(item.htmlUrl(), fileType);
        row.templateContent = templateText;
    } else if (kind == QLatin1String(kinds::kTemplateHtmlUrl)) {
        row.fileFormat = kind;
        row.templateContent = item.templateContent().isEmpty()
                                  ? QString()
                                  : QString::fromUtf8(listToJsonText(item.templateContent()));
        row.htmlStyle =
            item.htmlStyle() ? QString::fromUtf8(item.htmlStyle()->toJsonText()) : QString();
    } else if (kinds::isWebKind(kind)) {
        row.fileFormat = kind;
        // Nothing is downloaded for a web item, so its address takes the place of a local path.
        row.fileLocalPath = item.url();
        row.templateContent = templateText;
    } else {
        // A file item: IMAGE, VIDEO, PDF, TEMPLATE_HTML_CONTENT or UNKNOWN.
        row.fileFormat = kind;
        row.templateContent = templateText;
        // The name comes from the signed address, not from url. Without a name the local path
        // stays empty too, and ingest() skips the item.
        row.fileName = getFilenameFromUrl(row.signedUrl);
        if (!row.fileName.isEmpty()) {
            row.fileLocalPath = ContentFolder::localPath(row.fileName);
        }
    }
    return row;
}

// Keeps one row per key, the one queued last. For a queue A, B, A2, where A and A2 share a key,
// the hash ends with 2 for that key and 1 for B, so the second pass keeps B and A2. That pass
// walks the queue because a QHash has no order of its own.
QList<ContentModel> ScheduleIngestion::downloadList(const QList<ContentModel>& queue) {
    QHash<QString, qsizetype> latest;
    for (qsizetype i = 0; i < queue.size(); ++i) {
        latest.insert(rowKey(queue.at(i)), i);
    }
    QList<ContentModel> list;
    list.reserve(latest.size());
    for (qsizetype i = 0; i < queue.size(); ++i) {
        if (latest.value(rowKey(queue.at(i))) == i) {
            list.append(queue.at(i));
        }
    }
    // Stable, so rows of one content item in several partitions keep their queue order. Ids
    // compare as text: "10" comes before "9".
    std::stable_sort(list.begin(), list.end(), [](const ContentModel& a, const ContentModel& b) {
        return a.contentId < b.contentId;
    });
    return list;
}

// Called after a statement and so inside the open transaction: what the hook is told of may still
// be undone.
void ScheduleIngestion::written() {
    if (m_hooks.statementWritten) {
        m_hooks.statementWritten();
    }
}

ScheduleIngestion::Result ScheduleIngestion::scheduleCollectionFunction(
    const QList<ScheduleModel>& collectedSchedules,
    const QList<NonSyncScheduleIds>& collectedNonSyncIds) {
    return ingest(collectedSchedules, collectedNonSyncIds, Mode::Replace);
}

ScheduleIngestion::Result ScheduleIngestion::mergeSchedules(
    const QList<ScheduleModel>& schedules, const QList<NonSyncScheduleIds>& collectedNonSyncIds) {
    return ingest(schedules, collectedNonSyncIds, Mode::Merge);
}

// Clears the place for a merge and returns the schedules that ingest() is to write, which may be
// fewer than it was given. It must run inside the transaction, or a later failure would leave the
// old rows deleted.
QList<ScheduleModel> ScheduleIngestion::makeRoomForMerge(const QList<ScheduleModel>& schedules) {
    if (schedules.isEmpty()) {
        return {};
    }
    QList<ScheduleModel> toWrite = schedules;
    const QString id = schedules.first().scheduleId().value_or(QString());
    if (!id.isEmpty()) {
        // Only the id of the first schedule is looked up. Given X1 and Y1 while an occurrence X0
        // of the same schedule as X1 is stored, X0 is deleted and X1 alone is written; with no X
        // stored, both are written.
        if (const std::optional<QString> occurrence = m_localDb.firstScheduleOccurrence(id)) {
            // The first stored occurrence of that schedule gives way to the first schedule.
            m_localDb.deleteScheduleOccurrence(id, *occurrence);
            written();
            toWrite = {schedules.first()};
        }
    }
    // An occurrence written again loses its earlier rows (items it no longer holds).
    for (const ScheduleModel& schedule : toWrite) {
        if (schedule.scheduleId() && schedule.scheduleTimeStamp()) {
            m_localDb.deleteScheduleOccurrence(*schedule.scheduleId(),
                                               *schedule.scheduleTimeStamp());
            written();
        }
    }
    return toWrite;
}

ScheduleIngestion::Result ScheduleIngestion::ingest(
    const QList<ScheduleModel>& collectedSchedules,
    const QList<NonSyncScheduleIds>& collectedNonSyncIds, Mode mode) {
    Result result;
    // Sent before the database is touched, so it goes out even when storing fails.
    if (!collectedNonSyncIds.isEmpty() && m_hooks.scheduleIsolateSyncFunction) {
        m_hooks.scheduleIsolateSyncFunction(syncBody(collectedNonSyncIds));
    }

    // Filled inside the transaction but moved to downloadQueue after it, so a failed run adds no
    // downloads.
    QList<ContentModel> queued;
    try {
        m_localDb = LocalDataBase();
        m_localDb.initializeDatabase();
        // The folder is tried at most once a run, and not before an item needs it. After a failure
        // the kept text turns away later file items, while items without a file are still stored.
        std::optional<QString> contentFolderError;
        bool contentFolderReady = false;

        m_localDb.transaction([&] {
            // A copy: the walk must not see changes that the hooks might make to the collection.
            QList<ScheduleModel> schedules;
            if (mode == Mode::Replace) {
                // An empty collection therefore leaves an empty timetable.
                m_localDb.deleteAllTasks();
                written();
                schedules = collectedSchedules;
            } else {
                schedules = makeRoomForMerge(collectedSchedules);
                result.merged = schedules;
            }
            QString syncType;
            QString parentId;
            for (const ScheduleModel& schedule : schedules) {
                // When merging, makeRoomForMerge() has already deleted the stored occurrence, so
                // passing over the cancelled schedule here is what removes it.
                if (schedule.isCancelled() && schedule.isCancelled()->status()) {
                    continue;
                }
                if (!schedule.scheduleId() || !schedule.scheduleTimeStamp() ||
                    !schedule.startDateUtc() || !schedule.endDateUtc()) {
                    qCWarning(lcSchedule)
                        << "a schedule without its id, occurrence or times is not stored:"
                        << schedule.scheduleId().value_or(QStringLiteral("(no id)"));
                    continue;
                }
                QString length;
                try {
                    // Worked out before the first insert, so a schedule with unreadable times
                    // leaves no partial rows.
                    length = playLength(*schedule.startDateUtc(), *schedule.endDateUtc());
                } catch (const std::exception& error) {
                    qCWarning(lcSchedule)
                        << "schedule" << *schedule.scheduleId()
                        << "is not stored: its times cannot be read:" << error.what();
                    continue;
                }
                if (schedule.syncDevices()) {
                    syncType = schedule.syncDevices()->syncType();
                    parentId = schedule.syncDevices()->parentId();
                }
                m_localDb.insertSchedules(scheduleRow(schedule, length, syncType, parentId));
                written();
                ++result.schedules;

                for (const ContentListDetails& partition :
                     schedule.contentList().value_or(QList<ContentListDetails>())) {
                    if (!partition.partitionId()) {
                        qCWarning(lcSchedule) << "a partition without its id in schedule"
                                              << *schedule.scheduleId() << "is not stored";
                        continue;
                    }
                    const QString partitionId = *partition.partitionId();
                    m_localDb.insertContentList(
                        {partitionId, *schedule.scheduleId(), *schedule.scheduleTimeStamp()});
                    written();
                    const QList<Content> items = partition.content().value_or(QList<Content>());
                    for (qsizetype i = 0; i < items.size(); ++i) {
                        const Content& item = items.at(i);
                        if (!item.contentId()) {
                            qCWarning(lcSchedule) << "an item without its id in partition"
                                                  << partitionId << "is not stored";
                            ++result.skippedItems;
                            continue;
                        }
                        // The position is the index in the received list, so skipped items leave
                        // gaps: if the second of three has no id, the others get 0 and 2.
                        const ContentModel row =
                            contentRow(schedule, partitionId, item, static_cast<int>(i));
                        if (!isFileItem(kinds::getUrlFormat(item.fileType().value_or(QString())))) {
                            m_localDb.insertContent(row);
                            written();
                            ++result.storedRows;
                            continue;
                        }
                        if (row.fileName.isEmpty()) {
                            qCWarning(lcSchedule) << "item" << row.contentId
                                                  << "is not stored: its address names no file";
                            ++result.skippedItems;
                            continue;
                        }
                        if (!contentFolderReady && !contentFolderError) {
                            try {
                                ContentFolder::ensure();
                                contentFolderReady = true;
                            } catch (const std::exception& error) {
                                contentFolderError = QString::fromUtf8(error.what());
                            }
                        }
                        if (contentFolderError) {
                            qCWarning(lcSchedule) << "item" << row.contentId
                                                  << "is not stored:" << *contentFolderError;
                            ++result.skippedItems;
                            continue;
                        }
                        // A file in place is whole (downloads are renamed into place only
                        // then), whatever its length against the described `fileSize`.
                        if (!QFileInfo::exists(row.fileLocalPath)) {
                            // Not inserted, and counted neither as stored nor as skipped; the row
                            // travels with the download list instead.
                            queued.append(row);
                        } else {
                            m_localDb.insertContent(row);
                            written();
                            ++result.storedRows;
                        }
                    }
                }
            }
        });
    } catch (const std::exception& error) {
        // The counts and merged schedules gathered so far describe writes that were undone, so the
        // result starts over.
        result = Result();
        result.ok = false;
        result.error = QString::fromUtf8(error.what());
        qCWarning(lcSchedule) << "ingestion failed; the previous timetable stays:" << error.what();
        queued.clear();
    }

    downloadQueue.append(queued);
    // Rows still in the queue from earlier calls go along with those of this run. After a failure
    // they wait for a later run that succeeds.
    if (result.ok && !downloadQueue.isEmpty()) {
        result.handedOff = downloadList(downloadQueue);
        if (m_hooks.downloadFilesSequentially) {
            m_hooks.downloadFilesSequentially(result.handedOff);
        }
    }
    // Trouble while tidying is logged and does not change the result, since the timetable is
    // already stored.
    if (result.ok && m_hooks.sweepContentFolder) {
        try {
            m_hooks.sweepContentFolder();
        } catch (const std::exception& error) {
            qCWarning(lcSchedule) << "the content folder was not tidied:" << error.what();
        }
    }
    // Asked for after a failure as well, and after the transaction has closed, so that a reader on
    // another connection can see the new rows.
    if (m_hooks.reevaluate) {
        m_hooks.reevaluate();
    }
    return result;
}

}  // namespace talvo
