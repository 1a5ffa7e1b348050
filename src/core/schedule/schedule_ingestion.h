#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/model/content.h"
#include "core/model/non_sync_schedule_ids.h"
#include "core/model/schedule_model.h"
#include "core/store/content_model.h"
#include "core/store/local_data_base.h"
#include "core/store/schedule_local_db_model.h"

namespace talvo {

// Turns schedules into the local timetable in one transaction (a crash leaves the previous
// timetable whole): a completed fetch cycle's schedules replace it, a remote command's schedules
// merge into it. Stores the rows that can play at once (web items, widgets, templates at an
// address, files already on disk), queues the rows whose files are missing and hands the queue
// to the download manager, has the content folder tidied, then has the runner choose again. Also
// sends the schedule-sync notice for the schedules that the backend wants confirmed. Main thread
// only.
//
// Every content row carries its place in its partition's list (`position`), so a partition plays
// its items in the backend's order whatever order the rows are written in.
class ScheduleIngestion {
  public:
    struct Hooks {
        // Sends the schedule-sync notice with this JSON body, without waiting. Absent: not sent.
        std::function<void(const QString& body)> scheduleIsolateSyncFunction;
        // Hands rows whose files are missing to the download manager, without waiting; it fetches
        // each file once and stores and announces every row once its file is there.
        std::function<void(const QList<ContentModel>& rows)> downloadFilesSequentially;
        // After a rewrite and the hand-off of its downloads: deletes the files of the content
        // folder that nothing needs any more. Absent: nothing is deleted.
        std::function<void()> sweepContentFolder;
        // Has the runner choose again (or starts it).
        std::function<void()> reevaluate;
        // Observer called after each statement of the rewrite.
        std::function<void()> statementWritten;
    };

    struct Result {
        bool ok = true;
        QString error;         // why the rewrite failed (the previous timetable stays)
        int schedules = 0;     // schedule rows written
        int storedRows = 0;    // content rows stored at once
        int skippedItems = 0;  // items that lacked what they need, or whose file check failed
        QList<ContentModel> handedOff;  // rows handed to the download manager
        // A merge: the schedules it took (written, or left out as cancelled or incomplete).
        QList<ScheduleModel> merged;
    };

    explicit ScheduleIngestion(Hooks hooks);

    // One run over the schedules of a completed fetch cycle: they replace the stored timetable.
    // Never throws: a failed rewrite is logged and reported in the result, and the runner still
    // chooses again (on the previous timetable).
    Result scheduleCollectionFunction(const QList<ScheduleModel>& collectedSchedules,
                                      const QList<NonSyncScheduleIds>& collectedNonSyncIds);
    // The schedules of a remote command merge into the stored timetable, which otherwise stays as
    // it is: when a schedule with the first one's id is stored, its first stored occurrence is
    // replaced by the first schedule (the others are not used); otherwise all of them are added.
    // An occurrence that is written again loses its earlier rows. The rest as above.
    Result mergeSchedules(const QList<ScheduleModel>& schedules,
                          const QList<NonSyncScheduleIds>& collectedNonSyncIds);

    // Rows waiting for their files. A fetch cycle empties it before its ingestion; an ingestion
    // started by a command does not, so it may hold rows of an earlier run.
    QList<ContentModel> downloadQueue;
    void clearDownloadQueue() { downloadQueue.clear(); }

    // {"scheduleIds":["a","b"]}, ids in list order, written by a JSON encoder.
    static QString syncBody(const QList<NonSyncScheduleIds>& ids);
    // The stored grid layout: its compact JSON text ("null" when absent).
    static QString layoutText(const nlohmann::ordered_json& gridLayout);
    // The play length in whole seconds as decimal text: the span between the two UTC texts plus
    // the 56-second margin. Throws TimeTextError.
    static QString playLength(const QString& startDateUtc, const QString& endDateUtc);
    // The schedule row of a schedule (which must have its id, occurrence and times).
    static ScheduleLocalDbModel scheduleRow(const ScheduleModel& schedule,
                                            const QString& playLength, const QString& syncType,
                                            const QString& parentId);
    // The content row of item `item` at `position` of partition `partitionId`. For file items
    // `fileName` is the signed address's last path segment and `fileLocalPath` its place in the
    // content folder; `fileName` is "" when the address gives no usable name.
    static ContentModel contentRow(const ScheduleModel& schedule, const QString& partitionId,
                                   const Content& item, int position);
    // What goes to the download manager: one row per whole row key (content, partition, schedule,
    // occurrence; the latest queued wins), sorted by content id.
    static QList<ContentModel> downloadList(const QList<ContentModel>& queue);

  private:
    enum class Mode { Replace, Merge };
    Result ingest(const QList<ScheduleModel>& schedules,
                  const QList<NonSyncScheduleIds>& collectedNonSyncIds, Mode mode);
    // Deletes the stored occurrences that a merge replaces; gives the schedules to write.
    QList<ScheduleModel> makeRoomForMerge(const QList<ScheduleModel>& schedules);
    void written();

    Hooks m_hooks;
    LocalDataBase m_localDb;
};

}  // namespace talvo
