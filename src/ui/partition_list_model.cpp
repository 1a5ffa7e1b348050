/*
 * Keeps the screen's partitions as a list model and alters it row by row instead of resetting it,
 * so QML can keep the items of partitions that stay. An update first removes rows that match no
 * entry, then changes or appends the others. Rows are never moved: an entry's position is
 * published through the order role, which may differ from the row number.
 */
#include "ui/partition_list_model.h"

#include <algorithm>

namespace talvo {

PartitionListModel::PartitionListModel(QObject* parent) : QAbstractListModel(parent) {}

void PartitionListModel::update(const QList<Entry>& entries) {
    // A partition that comes back with another view is not the same row: the old one is removed
    // and a new one added.
    const auto same = [](const Row& row, const Entry& entry) {
        return row.place.partitionId == entry.place.partitionId && row.view.data() == entry.view;
    };
    // Rows whose partition (or view) left the screen go.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        // Going from the last row down keeps the remaining indices right after a removal. A row
        // whose view is null goes too, even if an entry would match it.
        const Row& row = m_rows.at(i);
        if (row.view.isNull() ||
            std::none_of(entries.cbegin(), entries.cend(),
                         [&](const Entry& entry) { return same(row, entry); })) {
            beginRemoveRows(QModelIndex(), i, i);
            m_rows.removeAt(i);
            endRemoveRows();
        }
    }
    // Rows that stay take their new place and order; new partitions are added.
    for (int order = 0; order < entries.size(); ++order) {
        // With rows A, B and entries C, B, row A has gone by now; C is appended as row 1 with
        // order 0, and B stays at row 0 with order 1.
        const Entry& entry = entries.at(order);
        const auto found = std::find_if(m_rows.begin(), m_rows.end(),
                                        [&](const Row& row) { return same(row, entry); });
        if (found == m_rows.end()) {
            const int row = static_cast<int>(m_rows.size());
            beginInsertRows(QModelIndex(), row, row);
            m_rows.append(Row{entry.place, order, entry.view});
            endInsertRows();
            continue;
        }
        Row& row = *found;
        const int at = static_cast<int>(found - m_rows.begin());
        // An unchanged row sends no signal, which spares QML from evaluating its bindings again.
        if (row.place == entry.place && row.order == order) {
            continue;
        }
        row.place = entry.place;
        row.order = order;
        // The id and view roles are left out, since same() has just found both equal.
        emit dataChanged(index(at), index(at),
                         {CellXRole, CellYRole, CellWidthRole, CellHeightRole, OrderRole});
    }
}

int PartitionListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant PartitionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size()) {
        return {};
    }
    const Row& row = m_rows.at(index.row());
    switch (role) {
        case PartitionIdRole:
            return row.place.partitionId;
        case CellXRole:
            return row.place.x;
        case CellYRole:
            return row.place.y;
        case CellWidthRole:
            return row.place.width;
        case CellHeightRole:
            return row.place.height;
        case OrderRole:
            return row.order;
        case ViewRole:
            return QVariant::fromValue<QObject*>(row.view.data());
        default:
            return {};
    }
}

QHash<int, QByteArray> PartitionListModel::roleNames() const {
    return {{PartitionIdRole, "partitionId"},
            {CellXRole, "cellX"},
            {CellYRole, "cellY"},
            {CellWidthRole, "cellWidth"},
            {CellHeightRole, "cellHeight"},
            {OrderRole, "order"},
            {ViewRole, "view"}};
}

}  // namespace talvo
