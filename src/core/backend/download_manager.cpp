/*
 * Takes lists of content rows, fetches the files they name, and stores and announces each row once
 * its file is there. `downloadFilesSequentially` filters the rows into a batch, `_processNext`
 * takes them one by one, `_processRow` stores, skips or downloads, and each outcome returns to
 * `_continueLater` until `_finishBatch` runs the caller's callback. Within a batch one transfer
 * runs at a time, but several batches can be under way together and share the counters and status
 * texts. Work moves on through queued calls, signals and timers, so no method waits for a
 * transfer.
 */
#include "core/backend/download_manager.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>
#include <QUrl>
#include <QVariantMap>
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "core/backend/content_folder.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/store/local_data_base.h"

namespace talvo {
namespace {

QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Fractions, arrays and objects fall through to their JSON text, so 1.5 becomes the string "1.5";
// null becomes an invalid variant rather than an empty string.
QVariant toVariant(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
        return QVariant::fromValue(value.get<qlonglong>());
    }
    if (value.is_null()) {
        return QVariant();
    }
    return QString::fromStdString(value.dump());
}

}  // namespace

// Shared by `m_batches` and by the callbacks waiting on a transfer or a busy file, so it outlives
// `_finishBatch` as long as one of those still refers to it.
struct DownloadManager::Batch {
    QList<ContentModel> rows;
    qsizetype next = 0;
    // Files whose transfer failed in this batch: their other rows are not fetched again.
    QSet<QString> failedPaths;
    // Files this batch has fetched: their other rows are stored without fetching again.
    QSet<QString> fetchedPaths;
    QString action;
    Fetch fetch = Fetch::Missing;
    std::function<void()> done;
};

// A clock or timer factory passed in is borrowed and has to outlive this object; without them the
// system clock and an owned Qt factory serve.
DownloadManager::DownloadManager(Services services, QObject* parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_timers(m_services.timers),
      m_clock(m_services.clock != nullptr ? *m_services.clock : systemClock()) {
    if (m_services.localDb == nullptr) {
        throw std::invalid_argument("DownloadManager needs the content database");
    }
    if (m_timers == nullptr) {
        m_ownTimers = std::make_unique<QtTimerFactory>();
        m_timers = m_ownTimers.get();
    }
}

DownloadManager::~DownloadManager() {
    m_waits.clear();
    m_transfers.clear();  // aborts what still runs; its partial file is removed
}

bool DownloadManager::isDownloadableKind(const QString& fileFormat) {
    return fileFormat == QLatin1String("IMAGE") || fileFormat == QLatin1String("VIDEO") ||
           fileFormat == QLatin1String("PDF") ||
           fileFormat == QLatin1String("TEMPLATE_HTML_CONTENT");
}

// `done` is called also for an empty list or when each file failed, and not before this method has
// returned, since even the first step is queued.
void DownloadManager::downloadFilesSequentially(const QList<ContentModel>& rows,
                                                const QString& action, std::function<void()> done,
                                                Fetch fetch) {
    setCounters(0, m_downloadDone);
    auto batch = std::make_shared<Batch>();
    batch->action = action;
    batch->fetch = fetch;
    batch->done = std::move(done);
    // Several rows may share one file (two partitions, two occurrences): every row is kept, so
    // each is stored and announced, but the file counts, and is fetched, once.
    QSet<QString> files;
    for (const ContentModel& row : rows) {
        if (!isDownloadableKind(row.fileFormat)) {
            continue;
        }
        try {
            const QString path = getFilePathForDownload(row);
            // `Missing` leaves out rows whose file is on disk already, so they are neither stored
            // nor announced here; `Always` takes them and fetches the file again.
            if (fetch == Fetch::Always || !QFileInfo::exists(path)) {
                batch->rows.append(row);
                files.insert(path);
            }
        } catch (...) {
            qCWarning(lcBackend) << "content" << row.contentId
                                 << "left out of the batch:" << describe(std::current_exception());
        }
    }
    setCounters(static_cast<int>(files.size()), m_downloadDone);
    ++m_runningBatches;
    m_batches.push_back(batch);
    _continueLater(batch);
}

void DownloadManager::_continueLater(const std::shared_ptr<Batch>& batch) {
    // Queued, so a long batch of present files does not grow the stack.
    QMetaObject::invokeMethod(
        this, [this, batch] { _processNext(batch); }, Qt::QueuedConnection);
}

void DownloadManager::_processNext(const std::shared_ptr<Batch>& batch) {
    if (batch->next >= batch->rows.size()) {
        _finishBatch(batch);
        return;
    }
    // A copy, because callbacks that run much later capture it. `next` moves on before the work,
    // so a failing row is not taken again.
    const ContentModel row = batch->rows.at(batch->next++);
    try {
        const QString path = getFilePathForDownload(row);
        // After a wait the row goes to `_processRow`, not back here, since `next` has already
        // passed it.
        if (FileTransfer::isBusy(path)) {
            // Another batch is writing this file: wait for it, then look again.
            FileTransfer::whenIdle(path, this, [this, batch, row] { _processRow(batch, row); });
            return;
        }
    } catch (...) {
        qCWarning(lcBackend) << "content" << row.contentId
                             << "skipped:" << describe(std::current_exception());
        _continueLater(batch);
        return;
    }
    _processRow(batch, row);
}

// Each way through leads to one `_continueLater`: a second would run two rows of the batch at
// once, and none would stall it. With rows A and B on file x and C on y, A fetches x (1 of 2), B
// is stored from `fetchedPaths` without counting, and C fetches y (2 of 2). Should x fail, B is
// passed over and only C is stored.
void DownloadManager::_processRow(const std::shared_ptr<Batch>& batch, const ContentModel& row) {
    try {
        const QString path = getFilePathForDownload(row);
        // With `Always` a file on disk proves nothing, as it may be the old one; only this batch's
        // own fetch counts.
        if (batch->fetchedPaths.contains(path) ||
            (batch->fetch == Fetch::Missing && QFileInfo::exists(path))) {
            // Fetched meanwhile (by this batch for another row, or by another batch): store and
            // announce, without counting it.
            processDownloadResponse(createContentJson(row), batch->action);
            _continueLater(batch);
            return;
        }
        if (batch->failedPaths.contains(path)) {
            _continueLater(batch);
            return;
        }
        downloadFile(row, [this, batch, row, path](bool fetched) {
            if (!fetched) {
                batch->failedPaths.insert(path);
            }
            if (fetched) {
                batch->fetchedPaths.insert(path);
                setCounters(m_downloadTotal, m_downloadDone + 1);
                // A success arrives after the enclosing try block has been left, so it needs its
                // own; otherwise a row that cannot be stored would stop the batch.
                try {
                    processDownloadResponse(createContentJson(row), batch->action);
                } catch (...) {
                    qCWarning(lcBackend) << "content" << row.contentId
                                         << "not stored:" << describe(std::current_exception());
                }
            }
            _continueLater(batch);
        });
    } catch (...) {
        qCWarning(lcBackend) << "content" << row.contentId
                             << "skipped:" << describe(std::current_exception());
        _continueLater(batch);
    }
}

void DownloadManager::_finishBatch(const std::shared_ptr<Batch>& batch) {
    --m_runningBatches;
    // Removed before the callback runs, so a callback that sweeps the folder no longer finds this
    // batch's files pending.
    m_batches.erase(std::remove(m_batches.begin(), m_batches.end(), batch), m_batches.end());
    if (m_downloadDone >= m_downloadTotal) {
        setCounters(0, 0);
    }
    if (batch->done) {
        ErrorGuard::run("download batch done", batch->done);
    }
}

// A failure reaches `done` straight from `_transferEnded`, even before this method returns when no
// path can be made; a success reaches it about 100 ms after the transfer ended.
void DownloadManager::downloadFile(const ContentModel& row, std::function<void(bool)> done) {
    auto meter = std::make_shared<TransferMeter>(m_clock);
    meter->start();
    QString path;
    try {
        path = getFilePathForDownload(row);
    } catch (...) {
        FileTransfer::Result failed;
        failed.error = describe(std::current_exception());
        _transferEnded(nullptr, row, -1, failed, done);
        return;
    }
    setStatusText(QStringLiteral("Downloading: %1 %2/%3")
                      .arg(row.fileName)
                      .arg(m_downloadDone + 1)
                      .arg(m_downloadTotal));

    // The described size (-1: none) only decides whether the file fits on the disk, and is
    // compared with what arrived: the body is whole when its framing says so, whatever its length.
    bool sizeKnown = false;
    // "1048576" gives 1048576; an empty text, "1.5 MB", "0" and a negative number give -1, so a
    // useless description blocks no download.
    const qint64 described = row.fileSize.trimmed().toLongLong(&sizeKnown);
    const qint64 describedBytes = sizeKnown && described > 0 ? described : -1;
    FileTransfer::Options options;
    options.idleTimeoutMs = m_services.idleTimeoutMs;
    options.expectedBytes = describedBytes;

    auto owned = std::make_unique<FileTransfer>(QUrl(row.signedUrl), path, options);
    FileTransfer* transfer = owned.get();
    m_transfers.emplace(transfer, std::move(owned));
    connect(transfer, &FileTransfer::progress, this, [this, meter](qint64 received, qint64 total) {
        const TransferMeter::Texts texts = meter->report(received, total);
        if (texts.progress) {
            setProgressText(*texts.progress);
        }
        if (texts.speed) {
            setSpeedText(*texts.speed);
        }
    });
    // Connected before `start`, so that an early end is not missed.
    connect(transfer, &FileTransfer::finished, this,
            [this, transfer, row, describedBytes, done](const FileTransfer::Result& result) {
                _transferEnded(transfer, row, describedBytes, result, done);
            });
    transfer->start();
}

// Common end of every download, with a null `transfer` when none was created. It drops the
// transfer first, so `done` may lead to the next download.
void DownloadManager::_transferEnded(FileTransfer* transfer, const ContentModel& row,
                                     qint64 describedBytes, const FileTransfer::Result& result,
                                     const std::function<void(bool)>& done) {
    if (transfer != nullptr) {
        auto found = m_transfers.find(transfer);
        if (found != m_transfers.end()) {
            // This runs inside the transfer's own `finished` signal, so deleting it here would
            // destroy the sender while it emits; the event loop deletes it later.
            found->second.release()->deleteLater();
            m_transfers.erase(found);
        }
    }
    if (!result.ok) {
        if (result.lackOfSpace) {
            qCWarning(lcBackend).noquote()
                << "content" << row.contentId
                << "skipped for lack of disk space (tried again at the next ingestion):"
                << result.error;
        } else {
            qCWarning(lcBackend).noquote()
                << "download of content" << row.contentId << "failed:" << result.error;
        }
        _logActivity(QStringLiteral("Error Downloading Content ") + row.contentId);
        if (done) {
            ErrorGuard::run("download done", [&] { done(false); });
        }
        return;
    }
    if (describedBytes > 0 && describedBytes != result.bytes) {
        qCInfo(lcBackend).noquote() << "content" << row.contentId << "arrived with" << result.bytes
                                    << "bytes; the backend described" << describedBytes;
    }
    // Empties the file but leaves it in place, so the existence checks still see it and do not
    // fetch it again under `Missing`.
    if (m_services.discardBodies) {
        try {
            QFile::resize(getFilePathForDownload(row), 0);
        } catch (...) {
            // The folder is there: the file was just written into it.
        }
    }
    _logActivity(QStringLiteral("Content Downloaded ") + row.contentId);
    setProgressText(QString());
    setSpeedText(QString());
    // Each wait has its own number because transfers of different batches can end within the same
    // 100 ms.
    const quint64 id = m_nextWait++;
    m_waits[id] = m_timers->singleShot(std::chrono::milliseconds(100), [this, id, done] {
        // Another transfer may have begun to report in the meantime; its status text then stays.
        if (m_progressText.isEmpty() && m_speedText.isEmpty()) {
            setStatusText(QString());
        }
        const std::function<void(bool)> finished = done;
        m_waits.erase(id);  // destroys this timer and the captures: use the copy only
        if (finished) {
            finished(true);
        }
    });
}

// Creates the folder on each call, so one removed while running comes back; `ensure` throws when
// that fails, which is why the callers that build a batch wrap it in a try block.
QString DownloadManager::getFilePathForDownload(const ContentModel& row) {
    ContentFolder::ensure();
    return ContentFolder::localPath(row.fileName);
}

// Writes the row as the text that `processDownloadResponse` reads back through
// `ContentModel::fromMap`, so the keys have to match what that function looks up.
// `isSupportContent` and `position` keep their JSON types; the other values are strings.
QString DownloadManager::createContentJson(const ContentModel& row) {
    const auto text = [](const QString& value) { return value.toStdString(); };
    QString localPath = row.fileLocalPath;
    localPath.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    nlohmann::ordered_json json;
    json["contentId"] = text(row.contentId);
    json["scheduleTimeStamp"] = text(row.scheduleTimeStamp);
    json["contentName"] = text(row.contentName);
    json["partitionId"] = text(row.partitionId);
    json["fileName"] = text(row.fileName);
    json["fileType"] = text(row.fileType);
    json["fileLocalPath"] = text(localPath);
    json["fileFormat"] = text(row.fileFormat);
    json["scheduleId"] = text(row.scheduleId);
    json["scheduleName"] = text(row.scheduleName);
    json["url"] = text(row.url);
    json["signedUrl"] = text(row.signedUrl);
    json["fileSize"] = text(row.fileSize);
    json["duration"] = text(row.duration);
    json["transition"] = text(row.transition);
    json["startTransition"] = text(row.startTransition);
    json["endTransition"] = text(row.endTransition);
    json["volume"] = text(row.volume);
    json["isSupportContent"] = row.isSupportContent;
    json["htmlUrl"] = text(row.htmlUrl);
    json["scriptUrl"] = text(row.scriptUrl);
    json["latitude"] = text(row.latitude);
    json["longitude"] = text(row.longitude);
    json["temperature"] = text(row.temperature);
    json["backgroundColor"] = text(row.backgroundColor);
    json["textColor"] = text(row.textColor);
    json["timeZone"] = text(row.timeZone);
    json["rssDisplayType"] = text(row.rssDisplayType);
    json["rssFeedUrl"] = text(row.rssFeedUrl);
    json["htmlContent"] = "";
    json["htmlStyle"] = text(row.htmlStyle);
    json["templateContent"] = text(row.templateContent);
    json["contentAction"] = text(row.contentAction);
    json["volumePlayRangeType"] = text(row.volumePlayRangeType);
    json["volumePlayRange"] = text(row.volumePlayRange);
    json["orientation"] = text(row.orientation);
    // The row's place in its partition, so that the stored row keeps its order.
    json["position"] = row.position;
    // `replace` puts U+FFFD for invalid UTF-8, where the default handler would throw and the row
    // would not be stored.
    return QString::fromStdString(
        json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void DownloadManager::processDownloadResponse(const QString& contentJson, const QString& action) {
    const nlohmann::json json = nlohmann::json::parse(contentJson.toStdString());
    if (!json.is_object()) {
        throw std::runtime_error("content JSON is not an object");
    }
    QVariantMap map;
    for (const auto& [key, value] : json.items()) {
        map.insert(QString::fromStdString(key), toVariant(value));
    }
    const ContentModel row = ContentModel::fromMap(map);
    // Stored before it is announced, so a listener that looks the row up finds it.
    addContentValues(row);
    if (m_services.getContentPlayFunction) {
        m_services.getContentPlayFunction(row.contentId, row.fileFormat, row.partitionId,
                                          row.scheduleId, row.scheduleTimeStamp, action);
    }
}

void DownloadManager::addContentValues(const ContentModel& row) {
    m_services.localDb->insertContent(row);
}

void DownloadManager::clearLocalStorage() {
    ContentFolder::clear();
}

// A batch that has not started has `next` at 0, and the maximum keeps the index from becoming -1.
// With `next` at 3 the names start at index 2.
QSet<QString> DownloadManager::pendingFileNames() const {
    QSet<QString> names;
    for (const std::shared_ptr<Batch>& batch : m_batches) {
        // From the row under way (the one before `next`) to the last.
        for (qsizetype i = std::max<qsizetype>(batch->next - 1, 0); i < batch->rows.size(); ++i) {
            names.insert(batch->rows.at(i).fileName);
        }
    }
    return names;
}

int DownloadManager::sweepContentFolder() {
    // Three groups survive: files named by stored rows, files of running batches whose rows are
    // stored only after the fetch, and files a holder has claimed. The database is asked before
    // anything is deleted, so an error thrown there leaves the folder untouched.
    QSet<QString> keep = ContentFolder::fileNamesOf(m_services.localDb->storedFileReferences());
    keep.unite(pendingFileNames());
    keep.unite(ContentFilesInUse::heldNames());
    const int deleted = ContentFolder::sweep(keep);
    if (deleted > 0) {
        qCInfo(lcBackend) << "content folder: deleted" << deleted
                          << "files that no stored row needs";
    }
    return deleted;
}

bool DownloadManager::deleteFile(const QString& path) {
    return ContentFolder::removeFile(path);
}

// Runs on the way to `done`, so an exception from the log must not keep the batch from going on.
void DownloadManager::_logActivity(const QString& activityType) {
    if (m_services.logActivity) {
        ErrorGuard::run("download activity log", [&] { m_services.logActivity(activityType); });
    }
}

// Assigns before emitting, so a slot reads the new text, and stays silent when nothing changed;
// the progress and speed setters do the same.
void DownloadManager::setStatusText(const QString& text) {
    if (m_statusText != text) {
        m_statusText = text;
        emit downloadStatusTextChanged();
    }
}

void DownloadManager::setProgressText(const QString& text) {
    if (m_progressText != text) {
        m_progressText = text;
        emit downloadProgressTextChanged();
    }
}

void DownloadManager::setSpeedText(const QString& text) {
    if (m_speedText != text) {
        m_speedText = text;
        emit downloadSpeedTextChanged();
    }
}

// One signal for both numbers, so a listener does not see a new total with an old count.
void DownloadManager::setCounters(int total, int done) {
    if (m_downloadTotal != total || m_downloadDone != done) {
        m_downloadTotal = total;
        m_downloadDone = done;
        emit countersChanged();
    }
}

}  // namespace talvo
