/*
 * Plays the content list of one partition in a loop, one item at a time. The list is read from the
 * local database, showContent puts the row at the current index on the view, and a timer or a
 * report from the view leads to advance, which moves the index and calls showContent again. Each
 * showing gets a fresh id, and reports carrying an older id are ignored. Update notices reread the
 * list while an item is on screen. The timer, the current item and a few flags are shared by all
 * these steps, so showContent resets them before it shows anything.
 */
#include "core/playback/content_cycle.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/model/json_text.h"
#include "core/playback/video_decoding_monitor.h"
#include "core/runtime/logging.h"
#include "core/schedule/time_rules.h"
#include "core/web/web_display_time.h"

namespace talvo {

namespace {

using Json = nlohmann::ordered_json;

// Throws instead of returning an empty text, so that one bad range sends contentVolume to its
// plain volume.
QString jsonString(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        throw std::runtime_error("a range time is missing");
    }
    return QString::fromStdString(found->get<std::string>());
}

}  // namespace

ContentCycle::ContentCycle(QString partitionId, SchedulePlayBackModel scheduleModel,
                           std::shared_ptr<ContentCycleView> view, ContentCycleServices services)
    : m_partitionId(std::move(partitionId)),
      m_scheduleModel(std::move(scheduleModel)),
      m_view(std::move(view)),
      m_services(std::move(services)) {
    // These three are used later without a check. The video monitor and the log callback may be
    // absent and are tested at each use.
    if (m_services.clock == nullptr || m_services.timers == nullptr || !m_view) {
        throw std::invalid_argument("ContentCycle needs a clock, timers and a view");
    }
}

// The timer's action captures this object, so it must be cancelled before the object goes. The
// view is cleared only while an item is current, so not again after stop.
ContentCycle::~ContentCycle() {
    cancelTimer();
    endVideoShowing();
    if (m_current) {
        m_view->clear();
    }
}

// endVideoShowing reads m_current and so comes before the reset. The list and the index stay: a
// later start goes on at the same position.
void ContentCycle::stop() {
    cancelTimer();
    endVideoShowing();
    m_filesInUse.release();
    m_current.reset();
    m_isCycleStarted = false;
    m_view->clear();
}

// --- rules -------------------------------------------------------------------------------------

CycleItemKind ContentCycle::kindOf(const QString& fileFormat) {
    // Names are matched exactly, so "video" in lower case is unknown and becomes a black box.
    static const QHash<QString, CycleItemKind> kinds{
        {QStringLiteral("IMAGE"), CycleItemKind::Image},
        {QStringLiteral("TEMPLATE_HTML_CONTENT"), CycleItemKind::TemplateImage},
        {QStringLiteral("VIDEO"), CycleItemKind::Video},
        {QStringLiteral("PDF"), CycleItemKind::Pdf},
        {QStringLiteral("WEBURL"), CycleItemKind::WebUrl},
        {QStringLiteral("YOUTUBE"), CycleItemKind::YouTube},
        {QStringLiteral("TEMPLATE_HTML_URL"), CycleItemKind::TemplateHtmlUrl},
        {QStringLiteral("RSSFEED"), CycleItemKind::RssFeed},
        {QStringLiteral("CLOCK"), CycleItemKind::Clock},
        {QStringLiteral("WEATHER"), CycleItemKind::Weather},
    };
    return kinds.value(fileFormat, CycleItemKind::BlackBox);
}

// Matched exactly as well; an empty or unknown action gives Contain.
FitMode ContentCycle::fitModeOf(const QString& contentAction) {
    if (contentAction == QLatin1String("stretch") || contentAction == QLatin1String("auto")) {
        return FitMode::Stretch;
    }
    if (contentAction == QLatin1String("fill")) {
        return FitMode::Cover;
    }
    if (contentAction == QLatin1String("fitWidth")) {
        return FitMode::FitWidth;
    }
    return FitMode::Contain;
}

// Turns content only when its named orientation differs from the screen's. On 1920x1080 "Portrait"
// gives 3 quarter turns, on 1080x1920 "landscape" gives 1. A square screen counts as portrait, and
// an unknown name gives no turn.
int ContentCycle::quarterTurnsFor(const QString& orientation, QSize screen) {
    const QString named = orientation.toLower();
    const bool landscapeScreen = screen.width() > screen.height();
    if (landscapeScreen) {
        return named == QLatin1String("portrait") ? 3 : 0;
    }
    return named == QLatin1String("landscape") ? 1 : 0;
}

// Reads through double, so "10" and "10.0" both give 10, while "10.5", "abc" and "nan" give none.
// The bound of 1e9 keeps the cast within int. Negative values pass and are left to the caller.
std::optional<int> ContentCycle::wholeSeconds(const QString& duration) {
    bool ok = false;
    const double value = duration.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value != std::floor(value) || std::abs(value) > 1e9) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// "15" gives 15 seconds; "0", "-5" and "10.5" give the fallback, so an item never gets a zero
// display time.
std::chrono::seconds ContentCycle::displayTimeOf(const QString& duration) {
    const std::optional<int> seconds = wholeSeconds(duration);
    if (!seconds || *seconds <= 0) {
        return kFallbackDisplayTime;
    }
    return std::chrono::seconds(*seconds);
}

// Without ranges the row's own volume counts, clamped to 0..1: "1.5" gives 1.0, unreadable text
// 0.0. With ranges the result is full volume or silence, and the row's volume matters only when
// the ranges cannot be read.
double ContentCycle::contentVolume(const ContentModel& row, const Clock& clock) {
    const auto plainVolume = [&row] {
        bool ok = false;
        const double value = row.volume.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value)) {
            return 0.0;
        }
        return std::clamp(value, 0.0, 1.0);
    };
    if (row.volumePlayRange.isEmpty()) {
        return plainVolume();
    }
    try {
        const Json ranges = parseJsonText(row.volumePlayRange.toUtf8());
        if (!ranges.is_array()) {
            return plainVolume();
        }
        // The first range that holds now decides, so a malformed range after it is never looked
        // at, while one before it falls back to the plain volume.
        for (const Json& range : ranges) {
            if (!range.is_object()) {
                return plainVolume();
            }
            const QDateTime start = convertToDateTime24(jsonString(range, "start_time"), clock);
            const QDateTime end = convertToDateTime24(jsonString(range, "end_time"), clock);
            if (isCurrentTimeInRange(start, end, clock)) {
                return 1.0;
            }
        }
    } catch (const std::exception&) {
        return plainVolume();
    }
    // Reached when no range holds now, which includes an empty array.
    return row.volumePlayRangeType.toLower() == QLatin1String("always") ? 1.0 : 0.0;
}

// False for the kinds that get no timer in showContent and are ignored by onContentComplete. A new
// kind counts as ending by itself unless it is listed here.
bool ContentCycle::endsByItself(CycleItemKind kind) {
    switch (kind) {
        case CycleItemKind::RssFeed:
        case CycleItemKind::Clock:
        case CycleItemKind::Weather:
            return false;
        default:
            return true;
    }
}

// --- the cycle ---------------------------------------------------------------------------------

bool ContentCycle::readContentList() {
    try {
        // Opened on first use and inside the try, so a failed opening is logged like a failed
        // query and the list already in memory stays in use.
        if (!m_localDb.isOpen()) {
            m_localDb.initializeDatabase();
        }
        m_contentList = m_localDb.queryContentList(
            m_scheduleModel.scheduleId, m_scheduleModel.scheduleTimeStamp, m_partitionId);
        QStringList files;
        for (const ContentModel& row : std::as_const(m_contentList)) {
            files.append(row.fileLocalPath);
        }
        m_filesInUse.hold(files);
        return true;
    } catch (const std::exception& error) {
        qCWarning(lcPlayback) << "Partition" << m_partitionId
                              << "could not read its content:" << error.what();
        return false;
    }
}

// The result of the read is not needed: after a failure the list in memory is shown, and an empty
// one leads to the idle view.
void ContentCycle::startContentCycle() {
    readContentList();
    showContent();
}

CycleItem ContentCycle::makeItem(const ContentModel& row) {
    CycleItem item;
    // A new id even when the same row is shown again, so that late reports from the earlier
    // showing no longer match.
    item.showingId = m_nextShowingId++;
    item.row = row;
    item.kind = kindOf(row.fileFormat);
    item.fit = fitModeOf(row.contentAction);
    if (item.kind == CycleItemKind::Image || item.kind == CycleItemKind::Video) {
        item.quarterTurns = quarterTurnsFor(row.orientation, m_view->screenSize());
    }
    item.displayTime = displayTimeOf(row.duration);
    item.pdfPageSeconds = static_cast<int>(WebDisplayTime::pdfPage(row.duration).count());
    if (item.kind == CycleItemKind::Video) {
        // Worked out once per showing: a range that begins or ends during the video takes effect
        // the next time the item is made.
        item.volume = contentVolume(row, *m_services.clock);
    }
    return item;
}

// Must run while m_current still holds the old showing, because the monitor is told its id.
void ContentCycle::endVideoShowing() {
    if (m_services.videoMonitor != nullptr && m_current &&
        m_current->kind == CycleItemKind::Video) {
        m_services.videoMonitor->ended(m_partitionId, m_current->showingId);
    }
}

void ContentCycle::showContent() {
    cancelTimer();
    endVideoShowing();
    m_videoOpened = false;
    m_videoSkipping = false;
    if (m_contentList.isEmpty()) {
        // An empty list counts as not started, so that the next notice starts the cycle again.
        m_isCycleStarted = false;
        m_current.reset();
        m_view->showIdle();
        return;
    }
    m_isCycleStarted = true;
    // advance does not wrap the index, and a reread list may be shorter. In a list of three, index
    // 3 comes back to 0 here.
    if (m_currentIndex < 0 || m_currentIndex >= m_contentList.size()) {
        m_currentIndex = 0;
    }
    const ContentModel& row = m_contentList.at(m_currentIndex);
    m_contentId = row.contentId;
    m_current = makeItem(row);
    // The restart of the first image is the same showing: it is logged once.
    if (!m_restartingFirstImage && !m_replayingVideo) {
        logPlay("Play Started", row);
    }
    // Both flags suppress the log entry for one showing only, so they are cleared as soon as they
    // have been read.
    m_restartingFirstImage = false;
    m_replayingVideo = false;

    switch (m_current->kind) {
        case CycleItemKind::Image:
        case CycleItemKind::TemplateImage:
            showImage();
            break;
        case CycleItemKind::Video: {
            // Ends after its display time unless the player reports the video's length first.
            armTimer(m_current->displayTime, [this] { advance(true); });
            // A copy, because a failure reported from inside showVideo can restart the item and
            // replace m_current while the view still uses its argument.
            const CycleItem item = *m_current;
            if (m_services.videoMonitor != nullptr) {
                m_services.videoMonitor->started(m_partitionId, item.showingId, row.contentId);
            }
            // Called after the timer is armed: if the view reported the length from inside this
            // call, arming later would overwrite that length with the display time.
            m_view->showVideo(item);
            break;
        }
        case CycleItemKind::BlackBox:
            // A kind this player does not know: shown as a black box for its display time, so
            // that the partition goes on.
            armTimer(m_current->displayTime, [this] { advance(true); });
            m_view->showBlackBox(*m_current);
            break;
        default:
            // No timer here: documents and web pages end through onContentComplete, feeds, clocks
            // and weather stay. screenFailed arms a timer if the screen cannot be shown.
            m_view->showScreen(*m_current);
            break;
    }
}

void ContentCycle::showImage() {
    const int nextIndex = m_currentIndex + 1 < m_contentList.size() ? m_currentIndex + 1 : 0;
    const ContentModel& next = m_contentList.at(nextIndex);
    // Only plain images are preloaded. In a list of one, the next item is the image itself.
    if (kindOf(next.fileFormat) == CycleItemKind::Image) {
        m_view->preloadImage(next.fileLocalPath);
    }
    const CycleItem item = *m_current;
    m_view->showImage(item);
    armTimer(item.displayTime, [this] { advance(true); });
    // The nested showContent comes back into this method with m_isFirstImageDone already set, so
    // the restart happens once.
    if (!m_isFirstImageDone) {
        // The first image of a cycle starts once more; its display time counts from then.
        m_isFirstImageDone = true;
        cancelTimer();
        m_restartingFirstImage = true;
        showContent();
    }
}

// False is passed only when a failed video is skipped: the failure count then stays and no finish
// is logged. Any item that finishes sets the count back to 0.
void ContentCycle::advance(bool logFinished) {
    if (!m_current) {
        return;
    }
    if (logFinished) {
        m_failedInARow = 0;
        logPlay("Play Finished", m_current->row);
    }
    cancelTimer();
    ++m_currentIndex;
    showContent();
}

void ContentCycle::skipFailedVideo() {
    ++m_failedInARow;
    // Blocks a second failure report for this showing, which would otherwise count twice before
    // the timer fires.
    m_videoSkipping = true;
    cancelTimer();
    // Skipped at once, from the event loop. When every item of the list failed in a row, the
    // next try waits, so that a list of broken files does not spin.
    const bool allFailed = m_failedInARow >= m_contentList.size();
    // With three broken videos, the first and second failures move on at once and the third waits
    // the fallback time. Later failures wait as well, until some item finishes.
    armTimer(
        allFailed ? std::chrono::milliseconds(kFallbackDisplayTime) : std::chrono::milliseconds(0),
        [this] { advance(false); });
}

// The index is unchanged, but the row is taken from the list again, so updated content is picked
// up under a new showing id.
void ContentCycle::restartCurrent() {
    cancelTimer();
    showContent();
}

bool ContentCycle::isCurrent(std::uint64_t showingId) const {
    return m_current && m_current->showingId == showingId;
}

// Completion counts only for kinds that have no timer of their own; for images and videos it is
// ignored.
void ContentCycle::onContentComplete(std::uint64_t showingId) {
    if (!isCurrent(showingId)) {
        return;
    }
    switch (m_current->kind) {
        case CycleItemKind::Pdf:
        case CycleItemKind::WebUrl:
        case CycleItemKind::YouTube:
        case CycleItemKind::TemplateHtmlUrl:
            advance(true);
            break;
        default:
            break;  // these end by their timer, or never
    }
}

// Only the first report of a showing counts. A length of 90000 ends the item 90 seconds after this
// report whatever its display time, 0 uses the fallback, and a negative length means unknown.
void ContentCycle::videoOpened(std::uint64_t showingId, qint64 lengthMs) {
    if (!isCurrent(showingId) || m_current->kind != CycleItemKind::Video || m_videoOpened) {
        return;
    }
    m_videoOpened = true;
    if (lengthMs < 0) {
        return;  // the display-time timer stays
    }
    const std::chrono::milliseconds length = lengthMs == 0
                                                 ? std::chrono::milliseconds(kFallbackDisplayTime)
                                                 : std::chrono::milliseconds(lengthMs);
    armTimer(length, [this] { advance(true); });
}

void ContentCycle::videoEnded(std::uint64_t showingId) {
    // An end reported before the opening is ignored. If the length timer fires first, the showing
    // is no longer current and the report has no effect.
    if (isCurrent(showingId) && m_current->kind == CycleItemKind::Video && m_videoOpened) {
        advance(true);
    }
}

void ContentCycle::videoFailed(std::uint64_t showingId) {
    if (!isCurrent(showingId) || m_current->kind != CycleItemKind::Video) {
        return;
    }
    if (m_videoOpened || m_videoSkipping) {
        return;  // failed while playing it ends by its timer; a repeated report changes nothing
    }
    skipFailedVideo();
}

void ContentCycle::videoFailed(std::uint64_t showingId, const QString& reason) {
    // The monitor is asked last, because its failed call can change the decoding mode and must
    // only happen for the video on screen.
    if (isCurrent(showingId) && m_current->kind == CycleItemKind::Video &&
        m_services.videoMonitor != nullptr &&
        m_services.videoMonitor->failed(m_partitionId, showingId, reason)) {
        // The monitor has switched to software: the same item plays again, from the start.
        m_replayingVideo = true;
        // Passes through showContent, which reports the old showing as ended and starts a new one.
        // The failure is not counted towards skipping.
        restartCurrent();
        return;
    }
    videoFailed(showingId);
}

void ContentCycle::videoFrameRate(std::uint64_t showingId, double framesPerSecond) {
    if (isCurrent(showingId) && m_services.videoMonitor != nullptr) {
        m_services.videoMonitor->frameRate(m_partitionId, showingId, framesPerSecond);
    }
}

void ContentCycle::videoFrameShown(std::uint64_t showingId, bool hardware) {
    if (isCurrent(showingId) && m_services.videoMonitor != nullptr) {
        m_services.videoMonitor->frameShown(m_partitionId, showingId, hardware);
    }
}

void ContentCycle::screenFailed(std::uint64_t showingId) {
    if (!isCurrent(showingId)) {
        return;
    }
    // A running timer is left alone, so repeated reports do not prolong the item. Without one,
    // even a clock or feed gives way after its display time.
    if (!m_timer || !m_timer->isActive()) {
        armTimer(m_current->displayTime, [this] { advance(true); });
    }
}

void ContentCycle::onUpdateContentList(const QString& message) {
    if (!m_isCycleStarted && m_contentList.isEmpty()) {
        startContentCycle();
        return;
    }
    // The second and third pieces count: "x~42~update" gives id 42 and action update. value
    // returns an empty text for a missing piece, so a notice without an action only rereads the
    // list.
    const QStringList pieces = message.split(u'~');
    const QString changedId = pieces.value(1);
    const QString action = pieces.value(2);
    if (!readContentList()) {
        return;
    }
    if (action.isEmpty() || !m_current) {
        return;
    }
    // Compares content ids, not positions: an item listed twice is still listed after one of its
    // rows has gone.
    const bool stillListed =
        std::any_of(m_contentList.cbegin(), m_contentList.cend(),
                    [this](const ContentModel& row) { return row.contentId == m_contentId; });
    if (stillListed) {
        // A change to another item needs nothing here, since its new row is read when its turn
        // comes.
        if (action == QLatin1String("update") && changedId == m_contentId) {
            restartCurrent();
        }
        return;
    }
    // The item on screen was deleted. One that ends by itself finishes first; one that never
    // does gives way at once to the item that took its place in the list.
    if (action == QLatin1String("delete") && changedId == m_contentId &&
        !endsByItself(m_current->kind)) {
        // Logged before showContent replaces m_current. The index stays: deleting the clock from
        // A, clock, B leaves B at index 1, and a deleted last item wraps to the first.
        logPlay("Play Finished", m_current->row);
        showContent();
    }
}

// The handle is kept so that cancelTimer can reach the pending action, which refers to this
// object.
void ContentCycle::armTimer(std::chrono::milliseconds delay, std::function<void()> action) {
    m_timer = m_services.timers->singleShot(delay, std::move(action));
}

// Does nothing without a timer, so callers need no check of their own.
void ContentCycle::cancelTimer() {
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
}

// Without a log callback nothing is built or sent. The schedule and content fields come from the
// row, so the entry describes the item shown even after the list has been reread.
void ContentCycle::logPlay(const char* activityType, const ContentModel& row) {
    if (!m_services.elasticLogActivity) {
        return;
    }
    Json document;
    document["logType"] = "Player-Screen";
    document["activityType"] = activityType;
    document["logStatus"] = "INFO";
    document["deviceId"] = m_services.deviceId.toStdString();
    document["company"] = m_services.company.toStdString();
    document["logIndex"] = kLogIndex;
    document["currentTime"] = currentDateTimeUTC(*m_services.clock).toStdString();
    document["scheduleId"] = row.scheduleId.toStdString();
    document["scheduleName"] = row.scheduleName.toStdString();
    document["contentId"] = row.contentId.toStdString();
    document["contentName"] = row.contentName.toStdString();
    m_services.elasticLogActivity({document});
}

}  // namespace talvo
