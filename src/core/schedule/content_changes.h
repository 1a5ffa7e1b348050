#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/model/schedule_model.h"
#include "core/model/template_content.h"
#include "core/store/content_model.h"
#include "core/store/local_data_base.h"

namespace talvo {

class FetchLocalScheduleIsolateManager;

// Why a content update was refused (a payload field missing or of the wrong type, or an address
// without a usable file name). Nothing has been written when it is thrown.
class ContentUpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The changes that remote commands make while the player plays: cancelling a schedule, changing
// one content item and deleting one. Each carries the change into the database, the runner and
// the partitions on screen. Main thread only.
class ContentChanges {
  public:
    struct Hooks {
        // The runner (required): re-selection after a cancellation, and the content-change notices
        // of changed rows (sent only for the schedule it plays).
        FetchLocalScheduleIsolateManager* runner = nullptr;
        // Id of the schedule on screen (the controller's scheduleModel); absent: "".
        std::function<QString()> scheduleOnScreen;
        // The screen's operations (absent: skipped).
        std::function<void()> finishSchedule;
        std::function<void(const QString& message)> getUpdateContentList;
        // Hands changed rows of file kinds to the download manager with the action "update"; it
        // fetches their files (also one present under the same name: the file may have been
        // replaced) and announces each row once its file is stored. Absent: not fetched.
        std::function<void(const QList<ContentModel>& rows, const QString& action)>
            downloadFilesSequentially;
        // The controller's collection (absent: nothing to drop).
        QList<ScheduleModel>* collectedSchedules = nullptr;
    };

    // The fields of an "updateContent" payload, read and checked.
    struct ContentUpdate {
        QString contentId;
        QString fileType;
        QString kind;  // the stored kind of the file type
        QString url;
        QString signedUrl;
        QString volume;
        QString duration;
        // Template kinds only.
        QList<TemplateContent> templateContent;
        QString scriptUrl;
        QString htmlUrl;
        nlohmann::ordered_json htmlStyle;

        // Throws ContentUpdateError naming the field that is missing or of the wrong type.
        static ContentUpdate fromPayload(const nlohmann::ordered_json& payload);
        // The columns written into every row of the item. `fileName` is used by file kinds only.
        QVariantMap columns(const QString& fileName) const;
    };

    // Throws std::invalid_argument without a runner.
    explicit ContentChanges(Hooks hooks);

    // Marks every stored occurrence of the schedule cancelled, clears the screen when it shows
    // that schedule, has the runner choose again, and drops every collected entry with that id so
    // the next ingestion does not bring it back.
    void cancelSchedule(const QString& scheduleId);

    // Rewrites the item's rows from the payload, deletes the item's earlier file of the content
    // folder once no stored row and no partition needs it, and announces every row of the item:
    // at once when it needs no file, after its file has been fetched again otherwise. Throws
    // ContentUpdateError (nothing written) or DatabaseError.
    void updateContent(const nlohmann::ordered_json& payload);

    // When the item is part of the schedule on screen: deletes every row of the item and tells
    // every partition of that schedule that held it. The item's file stays.
    void deleteContent(const QString& contentId);

  private:
    // The database, opened on first use and kept: a burst of commands does not look the file up
    // again for each one.
    LocalDataBase& database();

    Hooks m_hooks;
    LocalDataBase m_db;
};

}  // namespace talvo
