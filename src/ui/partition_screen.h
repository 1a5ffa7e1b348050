#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSizeF>
#include <QUrl>
#include <map>
#include <memory>
#include <vector>

#include "core/playback/partition_screen_model.h"

namespace talvo {

class ActivityLogger;
class Clock;
class ContentDisplayViewModel;
class FileIO;
class PartitionListModel;
class PartitionView;
class TimerFactory;
class VideoDecodingMonitor;
struct PlayerConfig;

// The partition screen's adapter: makes the controller with the screen's six operations, starts
// it, and exposes to QML what the screen draws (idle or the partitions of the layout, each with
// its view, and the offline badge). The controller and the partition model decide; this object
// only carries their results.
class PartitionScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool idle READ idle NOTIFY layoutChanged)
    // The partitions on screen (a PartitionListModel): a partition keeps its row, and QML its
    // item, through changes of the layout and of the screen's size.
    Q_PROPERTY(QObject* partitions READ partitions CONSTANT)
    Q_PROPERTY(QUrl idleBackground READ idleBackground NOTIFY layoutChanged)
    Q_PROPERTY(bool idleBackgroundBuiltIn READ idleBackgroundBuiltIn NOTIFY layoutChanged)
    Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
    // The download manager, whose three texts the overlay shows; none before start().
    Q_PROPERTY(QObject* downloads READ downloads NOTIFY started)

  public:
    struct Services {
        const Clock* clock = nullptr;                  // required
        TimerFactory* timers = nullptr;                // required
        ActivityLogger* activityLogger = nullptr;      // absent: the controller's own
        const PlayerConfig* config = nullptr;          // absent: the defaults
        VideoDecodingMonitor* videoMonitor = nullptr;  // absent: videos are not watched
    };

    explicit PartitionScreen(Services services, QObject* parent = nullptr);
    ~PartitionScreen() override;

    // Makes the controller and runs its start sequence; again after stop().
    Q_INVOKABLE void start();
    // Stops everything the controller started (fetches, token refreshes, the broker session, the
    // connectivity listener, the runner's schedule on screen) and clears the screen. Done by
    // itself, from the event loop, when the controller sends the player back to its start screen:
    // after a new activation (perhaps under another id) nothing of the old one acts.
    void stop();

    bool idle() const;
    QObject* partitions() const;
    QUrl idleBackground() const;
    bool idleBackgroundBuiltIn() const;
    bool online() const { return m_online; }
    QObject* downloads() const;
    // The name of the schedule on screen; "" while the screen is idle.
    QString scheduleName() const;

    // The screen's size in logical units and pixel ratio; the layout is redrawn for it.
    Q_INVOKABLE void setScreenSize(double width, double height, double devicePixelRatio);
    // The item whose picture a screenshot takes (the whole stack: content, badge, overlay).
    Q_INVOKABLE void setCaptureItem(QQuickItem* item);

  signals:
    void layoutChanged();
    void onlineChanged();
    void started();
    // The controller asks to go back to the start screen.
    void goToSplashRequested();

  private:
    void takeScreenShot(std::function<void(const QString&)> done);
    std::unique_ptr<ContentCycle> makeCycle(const QString& partitionId,
                                            const SchedulePlayBackModel& scheduleModel);
    // Lays the partitions of the layout out over the screen's size.
    void placePartitions();

    Services m_services;
    std::unique_ptr<PartitionScreenModel> m_model;
    std::unique_ptr<FileIO> m_update;
    std::unique_ptr<ContentDisplayViewModel> m_controller;
    std::map<QString, std::shared_ptr<PartitionView>> m_views;
    std::vector<std::shared_ptr<PartitionView>> m_retiredViews;
    PartitionListModel* m_partitions = nullptr;  // child
    QSizeF m_size;
    double m_pixelRatio = 1;
    bool m_online = true;
    QPointer<QQuickItem> m_captureItem;
    QPointer<QObject> m_downloads;
};

}  // namespace talvo
