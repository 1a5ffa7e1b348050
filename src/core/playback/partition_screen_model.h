#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <memory>

#include "core/model/schedule_play_back_model.h"
#include "core/playback/content_cycle.h"
#include "core/playback/grid_layout.h"

namespace talvo {

// The picture of the idle view.
struct IdleBackground {
    QString path;         // a file path, or the asset path of the built-in background
    bool builtIn = true;  // the built-in one is always stretched; a stored one is stretched over
                          // the screen but drawn centred at its own size (scaled down only to fit)
                          // inside a partition with an empty list

    bool operator==(const IdleBackground&) const = default;
};

// The content layer of the partition screen: the grid layout of the schedule on screen and one
// content cycle per partition id. A partition that stays in the layout keeps its running cycle
// across redraws and layout changes; a partition that leaves loses it, and a later layout with
// the same id starts a new one. The screen is idle while no layout text is set.
class PartitionScreenModel {
  public:
    // Makes the cycle (and its view) of a partition of a schedule; the model starts it.
    using CycleFactory = std::function<std::unique_ptr<ContentCycle>(
        const QString& partitionId, const SchedulePlayBackModel& scheduleModel)>;

    // Throws std::invalid_argument when the factory is missing.
    explicit PartitionScreenModel(CycleFactory factory);
    ~PartitionScreenModel();
    PartitionScreenModel(const PartitionScreenModel&) = delete;
    PartitionScreenModel& operator=(const PartitionScreenModel&) = delete;

    // Lays out the schedule's dynamicLayout, also from playing (the new layout replaces the
    // old). A partition kept from the previous layout keeps its cycle while the schedule
    // occurrence is the same; for another schedule it starts anew.
    void startContentCycle(const SchedulePlayBackModel& scheduleModel);
    // Ends every cycle; the idle view shows.
    void finishSchedule();
    // Routes a content-change notice "update_schedule~id~action~partition~kind" to the cycle of
    // its partition. Kind "WIDGET", a partition not on screen, or a malformed notice: dropped.
    void getUpdateContentList(const QString& message);

    // Idle: no schedule on screen (the layout text is empty).
    bool isIdle() const { return m_dynamicContents.isEmpty(); }
    const QString& dynamicContents() const { return m_dynamicContents; }
    // The partitions that are drawn, in drawing order (later over earlier).
    const QList<PartitionEntry>& entries() const { return m_entries; }
    QList<PartitionRect> rectangles(double width, double height) const {
        return GridLayout::rectangles(m_entries, width, height);
    }
    // The running cycle of a partition on screen, or nullptr.
    ContentCycle* cycle(const QString& partitionId) const;

    static constexpr const char* kBuiltInBackground = "assets/default/default_image_cms.png";
    static constexpr const char* kPoweredByLogo = "assets/images/powered_talvo.png";
    // The idle background from the settings "imageBackGroundType" and "imageBackGround": the
    // stored file when the flag is set and the file exists, else the built-in picture.
    static IdleBackground idleBackground(bool imageBackGroundType, const QString& imageBackGround);

    // Called after every change of the layout or of the set of cycles, so the view redraws.
    std::function<void()> changed;

  private:
    void notifyChanged();

    CycleFactory m_factory;
    QString m_dynamicContents;
    QList<PartitionEntry> m_entries;
    std::map<QString, std::unique_ptr<ContentCycle>> m_cycles;
};

}  // namespace talvo
