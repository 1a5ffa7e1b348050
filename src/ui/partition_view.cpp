#include "ui/partition_view.h"

#include <QMetaObject>
#include <utility>

#include "core/runtime/error_guard.h"

namespace talvo {
namespace {

QString fitName(FitMode fit) {
    switch (fit) {
        case FitMode::Stretch:
            return QStringLiteral("stretch");
        case FitMode::Cover:
            return QStringLiteral("cover");
        case FitMode::FitWidth:
            return QStringLiteral("fitWidth");
        case FitMode::Contain:
            break;
    }
    return QStringLiteral("contain");
}

}  // namespace

PartitionView::PartitionView(std::function<QSize()> screenSize, QObject* parent)
    : QObject(parent), m_screenSize(std::move(screenSize)) {}

QSize PartitionView::screenSize() const {
    return m_screenSize ? m_screenSize() : QSize();
}

void PartitionView::show(const QString& mode, const CycleItem* item) {
    m_mode = mode;
    if (item != nullptr) {
        m_showingId = item->showingId;
        m_source = item->row.fileLocalPath.isEmpty() ? QUrl()
                                                     : QUrl::fromLocalFile(item->row.fileLocalPath);
        m_fit = fitName(item->fit);
        m_rotation = 90 * item->quarterTurns;
        m_volume = item->volume;
        m_templateImage = item->kind == CycleItemKind::TemplateImage;
    } else {
        m_source = QUrl();
        m_rotation = 0;
        m_volume = 0;
        m_templateImage = false;
    }
    emit changed();
}

void PartitionView::showIdle() {
    show(QStringLiteral("idle"), nullptr);
}

void PartitionView::showImage(const CycleItem& item) {
    show(QStringLiteral("image"), &item);
}

void PartitionView::showVideo(const CycleItem& item) {
    show(QStringLiteral("video"), &item);
}

void PartitionView::showScreen(const CycleItem& item) {
    show(QStringLiteral("black"), &item);
    // Reported from the event loop: the cycle is still inside its own call here.
    const std::uint64_t id = item.showingId;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            if (m_cycle != nullptr) {
                ErrorGuard::run("partition view", [&] { m_cycle->screenFailed(id); });
            }
        },
        Qt::QueuedConnection);
}

void PartitionView::showBlackBox(const CycleItem& item) {
    show(QStringLiteral("black"), &item);
}

void PartitionView::preloadImage(const QString& path) {
    const QUrl url = path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
    if (url != m_preloadSource) {
        m_preloadSource = url;
        emit preloadChanged();
    }
}

void PartitionView::clear() {
    show(QStringLiteral("idle"), nullptr);
}

void PartitionView::reportVideoOpened(qulonglong showingId, qint64 lengthMs) {
    if (m_cycle != nullptr) {
        m_cycle->videoOpened(showingId, lengthMs);
    }
}

void PartitionView::reportVideoEnded(qulonglong showingId) {
    if (m_cycle != nullptr) {
        m_cycle->videoEnded(showingId);
    }
}

void PartitionView::reportVideoFailed(qulonglong showingId) {
    if (m_cycle != nullptr) {
        m_cycle->videoFailed(showingId);
    }
}

}  // namespace talvo
