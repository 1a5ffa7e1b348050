#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/backend/content_folder.h"
#include "core/model/schedule_play_back_model.h"
#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/store/content_model.h"
#include "core/store/local_data_base.h"

namespace talvo {

// How an image fits its partition (the row's contentAction).
enum class FitMode {
    Stretch,   // "stretch", "auto": fills exactly, proportions not kept
    Cover,     // "fill": covers, proportions kept, overflow cut off
    FitWidth,  // "fitWidth": full width, proportions kept
    Contain,   // anything else: whole image visible, proportions kept
};

// What the view draws for a row, by its fileFormat.
enum class CycleItemKind {
    Image,            // "IMAGE"
    TemplateImage,    // "TEMPLATE_HTML_CONTENT": the file as a 1920 x 1080 image, not turned
    Video,            // "VIDEO"
    Pdf,              // "PDF": ends when its screen calls back
    WebUrl,           // "WEBURL": ends when its screen calls back
    YouTube,          // "YOUTUBE": ends when its screen calls back
    TemplateHtmlUrl,  // "TEMPLATE_HTML_URL": ends when its screen calls back
    RssFeed,          // "RSSFEED": never ends by itself
    Clock,            // "CLOCK": never ends by itself
    Weather,          // "WEATHER": never ends by itself
    BlackBox,         // any other kind: a black box for its display time
};

// One showing of one row. Every dispatch makes a new showing with a new id, also for the same
// row; the view starts the item afresh and quotes the id in its reports, so that a late report
// of an earlier showing is ignored.
struct CycleItem {
    std::uint64_t showingId = 0;
    ContentModel row;
    CycleItemKind kind = CycleItemKind::BlackBox;
    FitMode fit = FitMode::Contain;
    int quarterTurns = 0;                  // clockwise, for images and videos
    std::chrono::seconds displayTime{10};  // images, templates, unknown kinds; the fallback for
                                           // the others
    int pdfPageSeconds = 5;                // for PDF screens
    double volume = 0;                     // for videos, 0 (silent) to 1
};

// What a partition's cycle asks of its view. Each show* call replaces what the partition showed;
// the view keeps the previous picture until the new one has painted.
class ContentCycleView {
  public:
    virtual ~ContentCycleView() = default;
    // The size of the whole screen (not the partition), for the orientation rule.
    virtual QSize screenSize() const = 0;
    // The idle view: the partition's list is empty.
    virtual void showIdle() = 0;
    // Image and TemplateImage items. An image that cannot be loaded shows the idle view; the
    // cycle still ends it after its display time.
    virtual void showImage(const CycleItem& item) = 0;
    // Opens and plays the video once, at item.volume; reports videoOpened (with the length) or
    // videoFailed, and videoEnded.
    virtual void showVideo(const CycleItem& item) = 0;
    // PDF, web, YouTube, template-URL, RSS, clock and weather screens, started afresh.
    virtual void showScreen(const CycleItem& item) = 0;
    virtual void showBlackBox(const CycleItem& item) = 0;
    // Decodes an image file into the decoded-image cache ahead of its showing.
    virtual void preloadImage(const QString& path) = 0;
    // The partition leaves the screen: release the player and anything else held.
    virtual void clear() = 0;
};

class VideoDecodingMonitor;

struct ContentCycleServices {
    const Clock* clock = nullptr;
    TimerFactory* timers = nullptr;
    // Hears of each video showing and its frames; none: nothing is told.
    VideoDecodingMonitor* videoMonitor = nullptr;
    // Receives each activity-log document as a one-element list.
    std::function<void(const QList<nlohmann::ordered_json>&)> elasticLogActivity;
    QString deviceId;
    QString company;
};

// The content cycle of one partition: reads the partition's rows of the running schedule, shows
// them in list order, wrapping to the first after the last, logs "Play Started" and
// "Play Finished" for each showing, and applies live content changes. Runs on the main thread;
// view reports and timers arrive as events.
class ContentCycle {
  public:
    static constexpr std::chrono::seconds kFallbackDisplayTime{10};
    static constexpr const char* kLogIndex = "player-app-activity-logs-v2";

    // Throws std::invalid_argument when the clock, the timers or the view is missing.
    ContentCycle(QString partitionId, SchedulePlayBackModel scheduleModel,
                 std::shared_ptr<ContentCycleView> view, ContentCycleServices services);
    ~ContentCycle();
    ContentCycle(const ContentCycle&) = delete;
    ContentCycle& operator=(const ContentCycle&) = delete;

    // Opens the database if needed, reads the partition's rows and shows the current item.
    void startContentCycle();
    // A content-change notice "update_schedule~<contentId>~<action>~<partitionId>~<kind>".
    void onUpdateContentList(const QString& message);
    // Stops timers and releases the view's player; the cycle shows nothing until started again.
    void stop();

    // Reports of the view about the showing `showingId`; reports about another showing are
    // ignored.
    void onContentComplete(std::uint64_t showingId);             // its screen has finished
    void videoOpened(std::uint64_t showingId, qint64 lengthMs);  // lengthMs < 0: not known
    void videoEnded(std::uint64_t showingId);
    void videoFailed(std::uint64_t showingId);  // could not be opened: skipped, not logged done
    // The player failed while playing (`reason`: its error text). A video whose frames came
    // from a hardware decoder plays again, decoded in software; any other is a videoFailed().
    void videoFailed(std::uint64_t showingId, const QString& reason);
    void videoFrameRate(std::uint64_t showingId, double framesPerSecond);
    // A frame of the video has shown; `hardware`: it came from a hardware decoder.
    void videoFrameShown(std::uint64_t showingId, bool hardware);
    void screenFailed(std::uint64_t showingId);  // ends after its display time

    const QString& partitionId() const { return m_partitionId; }
    const SchedulePlayBackModel& scheduleModel() const { return m_scheduleModel; }
    const QList<ContentModel>& contentList() const { return m_contentList; }
    int currentIndex() const { return m_currentIndex; }
    const QString& contentId() const { return m_contentId; }
    bool isCycleStarted() const { return m_isCycleStarted; }
    // The showing on screen; none while idle.
    const std::optional<CycleItem>& currentItem() const { return m_current; }

    // The rules, for the view and for tests.
    static CycleItemKind kindOf(const QString& fileFormat);
    static FitMode fitModeOf(const QString& contentAction);
    // Quarter turns clockwise: only an item whose orientation names the other orientation of
    // the screen is turned (portrait screen: "landscape" -> 1; landscape screen: "portrait" -> 3).
    static int quarterTurnsFor(const QString& orientation, QSize screen);
    // A duration text as whole seconds: "10", "10.0"; none for anything else.
    static std::optional<int> wholeSeconds(const QString& duration);
    // The display time of a duration text; missing, not whole, zero or negative give 10 seconds.
    static std::chrono::seconds displayTimeOf(const QString& duration);
    // The volume of a video row now, 0 to 1 (ranges from volumePlayRange, else volume).
    static double contentVolume(const ContentModel& row, const Clock& clock);
    static bool endsByItself(CycleItemKind kind);

  private:
    void showContent();
    void showImage();
    void advance(bool logFinished);
    void skipFailedVideo();
    void restartCurrent();
    // The video showing on screen ends for the monitor.
    void endVideoShowing();
    void armTimer(std::chrono::milliseconds delay, std::function<void()> action);
    void cancelTimer();
    bool isCurrent(std::uint64_t showingId) const;
    bool readContentList();
    void logPlay(const char* activityType, const ContentModel& row);
    CycleItem makeItem(const ContentModel& row);

    QString m_partitionId;
    SchedulePlayBackModel m_scheduleModel;
    std::shared_ptr<ContentCycleView> m_view;
    ContentCycleServices m_services;
    LocalDataBase m_localDb;

    QList<ContentModel> m_contentList;
    // The files of the list, which housekeeping leaves while this partition may show them.
    ContentFilesInUse m_filesInUse;
    QString m_contentId;
    int m_currentIndex = 0;
    TimerPtr m_timer;
    bool m_isCycleStarted = false;
    bool m_isFirstImageDone = false;
    bool m_restartingFirstImage = false;
    // A video played again in software is the same play: not logged as started again.
    bool m_replayingVideo = false;
    bool m_videoOpened = false;
    bool m_videoSkipping = false;
    int m_failedInARow = 0;
    std::optional<CycleItem> m_current;
    std::uint64_t m_nextShowingId = 1;
};

}  // namespace talvo
