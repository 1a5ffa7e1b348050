/*
 * Keeps one content cycle per partition of the schedule on screen. startContentCycle() parses the
 * layout, drops the cycles that no longer fit, makes the lacking ones through the factory, reports
 * the change and then starts the new ones. Content-change notices are routed to the cycle of the
 * partition they name. The model owns the cycles; cycle() lends a pointer that holds until the
 * cycle is dropped.
 */
#include "core/playback/partition_screen_model.h"

#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/runtime/logging.h"

namespace talvo {

PartitionScreenModel::PartitionScreenModel(CycleFactory factory) : m_factory(std::move(factory)) {
    if (!m_factory) {
        throw std::invalid_argument("PartitionScreenModel needs a cycle factory");
    }
}

PartitionScreenModel::~PartitionScreenModel() = default;

ContentCycle* PartitionScreenModel::cycle(const QString& partitionId) const {
    const auto found = m_cycles.find(partitionId);
    return found == m_cycles.end() ? nullptr : found->second.get();
}

// Laying out the same schedule occurrence again leaves the cycles of remaining partitions running
// and starts just the new ones. A layout that yields no entries removes every cycle.
void PartitionScreenModel::startContentCycle(const SchedulePlayBackModel& scheduleModel) {
    m_dynamicContents = scheduleModel.dynamicLayout;
    m_entries = GridLayout::parse(m_dynamicContents);

    QSet<QString> wanted;
    for (const PartitionEntry& entry : m_entries) {
        wanted.insert(entry.partitionId);
    }
    // Partitions that leave the screen, or whose schedule occurrence changed, lose their cycle.
    for (auto it = m_cycles.begin(); it != m_cycles.end();) {
        const SchedulePlayBackModel& running = it->second->scheduleModel();
        const bool sameSchedule = running.scheduleId == scheduleModel.scheduleId &&
                                  running.scheduleTimeStamp == scheduleModel.scheduleTimeStamp;
        if (!wanted.contains(it->first) || !sameSchedule) {
            it = m_cycles.erase(it);
        } else {
            ++it;
        }
    }
    // The plain pointers stay valid when ownership moves into the map, since the cycles themselves
    // do not move. They need their cycles to stay in the map until the start loop ends.
    std::vector<ContentCycle*> started;
    for (const PartitionEntry& entry : m_entries) {
        if (m_cycles.count(entry.partitionId) != 0) {
            continue;
        }
        // A partition whose factory call throws or returns null goes without a cycle, and the
        // others still start.
        try {
            std::unique_ptr<ContentCycle> made = m_factory(entry.partitionId, scheduleModel);
            if (made) {
                started.push_back(made.get());
                m_cycles.emplace(entry.partitionId, std::move(made));
            }
        } catch (const std::exception& error) {
            qCWarning(lcPlayback) << "Partition" << entry.partitionId
                                  << "cannot be shown:" << error.what();
        }
    }
    // Listeners hear of the new layout before any new cycle starts, and cycle() already finds them
    // all.
    notifyChanged();
    for (ContentCycle* cycle : started) {
        cycle->startContentCycle();
    }
}

void PartitionScreenModel::finishSchedule() {
    m_dynamicContents.clear();
    m_entries.clear();
    m_cycles.clear();
    notifyChanged();
}

void PartitionScreenModel::getUpdateContentList(const QString& message) {
    // Empty pieces count too. In "a~b~c~7~IMAGE" piece 3 picks the cycle of partition 7, which
    // receives the whole message; with no such cycle the notice is ignored.
    const QStringList pieces = message.split(u'~');
    if (pieces.size() < 5) {
        qCWarning(lcPlayback) << "Content-change notice dropped: it is not of five pieces";
        return;
    }
    if (pieces.at(4) == QLatin1String("WIDGET")) {
        return;
    }
    if (ContentCycle* target = cycle(pieces.at(3))) {
        target->onUpdateContentList(message);
    }
}

IdleBackground PartitionScreenModel::idleBackground(bool imageBackGroundType,
                                                    const QString& imageBackGround) {
    if (imageBackGroundType && !imageBackGround.isEmpty()) {
        const QFileInfo file(imageBackGround);
        // A directory or a missing path falls through to the built-in background.
        if (file.isFile()) {
            return {imageBackGround, false};
        }
        qCWarning(lcPlayback) << "The stored background is missing; the built-in one shows";
    }
    return {QString::fromLatin1(kBuiltInBackground), true};
}

void PartitionScreenModel::notifyChanged() {
    if (changed) {
        changed();
    }
}

}  // namespace talvo
