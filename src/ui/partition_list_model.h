#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include "core/playback/grid_layout.h"

namespace talvo {

// The partitions on screen as QML's grid draws them, one row each: its place in logical units,
// its view, and its drawing order. A partition that stays on screen (same id, same view) keeps its
// row through every change of the layout or of the screen's size: only its place and order change,
// so QML keeps its item, and with it the running item's view (a web page, a video, a PDF) and its
// position. Rows go only with their partition (or its view), and new ones come with new ones.
class PartitionListModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role {
        PartitionIdRole = Qt::UserRole + 1,
        CellXRole,
        CellYRole,
        CellWidthRole,
        CellHeightRole,
        OrderRole,  // later partitions are drawn over earlier ones
        ViewRole,
    };

    struct Entry {
        PartitionRect place;
        QObject* view = nullptr;
    };

    explicit PartitionListModel(QObject* parent = nullptr);

    // The partitions to draw, in drawing order.
    void update(const QList<Entry>& entries);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

  private:
    struct Row {
        PartitionRect place;
        int order = 0;
        QPointer<QObject> view;
    };

    QList<Row> m_rows;
};

}  // namespace talvo
