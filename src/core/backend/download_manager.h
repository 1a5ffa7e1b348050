#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/backend/file_transfer.h"
#include "core/backend/transfer_meter.h"
#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/store/content_model.h"

namespace talvo {

class LocalDataBase;

// Brings the media files that schedules name into the content folder, one file at a time within
// a batch, stores each row whose file is there in the content table and has its partition told
// (content-change notice through the runner). Keeps the three texts of the download overlay and
// the batch counters up to date. Lives on the main thread.
//
// Files are fetched with FileTransfer: into a partial file, moved into place only when the body
// is whole by its framing and came with status 200, so a file in place is always whole and a
// failed file never counts as present. The row's `fileSize` is the backend's description of the
// file: a body of another length is kept (the difference is logged), and the size is used to
// skip a file that would leave the disk short of its reserve (DownloadLimits). Batches may
// overlap; two of them never write the same file at once: a batch that meets a file another batch
// is fetching waits for that transfer and then takes the file as fetched meanwhile (or fetches it
// itself when that transfer failed).
class DownloadManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString downloadStatusText READ downloadStatusText NOTIFY downloadStatusTextChanged)
    Q_PROPERTY(
        QString downloadProgressText READ downloadProgressText NOTIFY downloadProgressTextChanged)
    Q_PROPERTY(QString downloadSpeedText READ downloadSpeedText NOTIFY downloadSpeedTextChanged)

  public:
    // The runner's operation that sends a content-change notice when the row's schedule is the
    // one playing: contentId, fileFormat, partitionId, scheduleId, scheduleTimeStamp, action.
    using ContentPlayFunction = std::function<void(
        const QString& contentId, const QString& fileFormat, const QString& partitionId,
        const QString& scheduleId, const QString& scheduleTimeStamp, const QString& action)>;

    struct Services {
        LocalDataBase* localDb = nullptr;                              // required
        std::function<void(const QString& activityType)> logActivity;  // optional
        ContentPlayFunction getContentPlayFunction;                    // optional
        const Clock* clock = nullptr;                                  // default: the system clock
        TimerFactory* timers = nullptr;                                // default: Qt timers
        int idleTimeoutMs = 60'000;  // a transfer with no byte for this long fails
        // Each fetched file is emptied once it has arrived whole: its bytes are requested and
        // discarded, an empty file keeps its place. For simulated players, which show nothing.
        bool discardBodies = false;
    };

    // Which files of a batch are fetched.
    enum class Fetch {
        Missing,  // only files not in the content folder yet (ingestion)
        Always,   // every file, also one present under the same name (a content update: the
                  // backend may have replaced the file under its old name)
    };

    // Throws std::invalid_argument without a database.
    explicit DownloadManager(Services services, QObject* parent = nullptr);
    ~DownloadManager() override;

    // The kinds whose files are downloaded: "IMAGE", "VIDEO", "PDF", "TEMPLATE_HTML_CONTENT".
    static bool isDownloadableKind(const QString& fileFormat);

    // Fetches the files of `rows` that are missing (or all of them, Fetch::Always), one after
    // another, and stores and announces each row whose file it fetched or found fetched
    // meanwhile. Rows that share a file are all stored and announced, the file fetched once (and
    // counted once in downloadTotal); a file whose transfer failed is not tried again for the
    // batch's other rows; `action` is the notice's action ("" from ingestion, "update" from a
    // content update). Returns at once; `done` runs when the batch has ended.
    void downloadFilesSequentially(const QList<ContentModel>& rows, const QString& action,
                                   std::function<void()> done = {}, Fetch fetch = Fetch::Missing);
    // Fetches one row's file into its local path; `done` gets whether it was fetched.
    void downloadFile(const ContentModel& row, std::function<void(bool fetched)> done);

    // The row's local path in the content folder, which is created when missing. Throws
    // std::runtime_error when the folder cannot be made.
    static QString getFilePathForDownload(const ContentModel& row);
    // The row as a JSON object of its fields in column order ("position" last), with
    // "htmlContent" empty and every backslash of "fileLocalPath" doubled.
    static QString createContentJson(const ContentModel& row);
    // Stores the row that the content JSON describes and asks the runner to announce it. Throws
    // when the JSON or the row cannot be read, or the row cannot be stored.
    void processDownloadResponse(const QString& contentJson, const QString& action);
    // Inserts (or replaces) the row in the content table.
    void addContentValues(const ContentModel& row);

    // The device wipe's part: empties the content folder (files directly in it).
    static void clearLocalStorage();
    // Housekeeping after an ingestion: deletes the files of the content folder that no stored
    // row references, that no batch still has to store and that no partition holds, and partial
    // files of downloads not under way. Gives the number of files deleted.
    int sweepContentFolder();
    // The file names that running batches have still to fetch or store.
    QSet<QString> pendingFileNames() const;
    // Deletes one file of the content folder (nothing outside it); false otherwise.
    static bool deleteFile(const QString& path);

    int downloadTotal() const { return m_downloadTotal; }
    int downloadDone() const { return m_downloadDone; }
    const QString& downloadStatusText() const { return m_statusText; }
    const QString& downloadProgressText() const { return m_progressText; }
    const QString& downloadSpeedText() const { return m_speedText; }
    // Batches that have not ended yet.
    int runningBatches() const { return m_runningBatches; }

  signals:
    void downloadStatusTextChanged();
    void downloadProgressTextChanged();
    void downloadSpeedTextChanged();
    void countersChanged();

  private:
    struct Batch;

    void _processNext(const std::shared_ptr<Batch>& batch);
    void _processRow(const std::shared_ptr<Batch>& batch, const ContentModel& row);
    void _continueLater(const std::shared_ptr<Batch>& batch);
    void _finishBatch(const std::shared_ptr<Batch>& batch);
    // `describedBytes`: the size the row describes, -1 when it describes none.
    void _transferEnded(FileTransfer* transfer, const ContentModel& row, qint64 describedBytes,
                        const FileTransfer::Result& result, const std::function<void(bool)>& done);
    void _logActivity(const QString& activityType);

    void setStatusText(const QString& text);
    void setProgressText(const QString& text);
    void setSpeedText(const QString& text);
    void setCounters(int total, int done);

    Services m_services;
    std::unique_ptr<TimerFactory> m_ownTimers;
    TimerFactory* m_timers;
    const Clock& m_clock;

    int m_downloadTotal = 0;
    int m_downloadDone = 0;
    QString m_statusText;
    QString m_progressText;
    QString m_speedText;
    int m_runningBatches = 0;

    std::vector<std::shared_ptr<Batch>> m_batches;  // running, oldest first
    std::map<FileTransfer*, std::unique_ptr<FileTransfer>> m_transfers;
    std::map<quint64, TimerPtr> m_waits;
    quint64 m_nextWait = 0;
};

}  // namespace talvo
