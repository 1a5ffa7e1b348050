#pragma once

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

namespace talvo {

// One partition of a schedule's grid layout, in grid lines (1 to 13; the end lines are exclusive).
struct PartitionEntry {
    QString partitionId;
    int columnStart = 1;
    int columnEnd = 13;
    int rowStart = 1;
    int rowEnd = 13;

    bool operator==(const PartitionEntry&) const = default;
};

// The screen rectangle of one partition, in the units of the area it was laid out in.
struct PartitionRect {
    QString partitionId;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const PartitionRect&) const = default;
};

// The grid layout of a schedule: 12 columns by 12 rows of equal size over the whole area, lines
// numbered 1 (left/top edge) to 13 (right/bottom edge).
class GridLayout {
  public:
    static constexpr int kCells = 12;
    static constexpr int kFirstLine = 1;
    static constexpr int kLastLine = kCells + 1;

    // Reads a layout text: JSON as it stands, anything else as the loose printed form of a list of
    // maps ("[{partition_id: a, grid_column_start: 1, ...}]"). Text that cannot be decoded gives
    // no entries; an entry that is not a map, lacks a key, holds a line outside 1..13, has an end
    // line not after its start line, or repeats an earlier partition id is left out. Each is
    // reported on the playback log category; the other entries still count.
    static QList<PartitionEntry> parse(const QString& layoutText);

    // The rectangles of the entries, in list order (later ones are drawn over earlier ones),
    // for an area of the given size.
    static QList<PartitionRect> rectangles(const QList<PartitionEntry>& entries, double width,
                                           double height);
    static PartitionRect rectangle(const PartitionEntry& entry, double width, double height);

    // Reads the loose printed form of a value: lists "[a, b]", maps "{k: v}", keys and scalars
    // bare (optionally in single or double quotes). With `typedScalars`, a scalar that reads as a
    // number becomes a number and "true", "false", "null" become those values; otherwise every
    // scalar stays the text it was written as (so "007" stays "007"). Throws std::runtime_error
    // when the text is not of that form.
    static nlohmann::ordered_json readLooseForm(const QString& text, bool typedScalars = true);
};

}  // namespace talvo
