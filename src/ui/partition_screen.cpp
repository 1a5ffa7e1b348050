/*
 * Ties the playback controller, the partition model and the views of the partitions to what QML
 * draws. start() gives the controller callbacks that end in m_model; the model asks makeCycle()
 * for cycles and announces changes through `changed`, and placePartitions() then joins its
 * rectangles with m_views into the rows of m_partitions. A view has to outlive the row that points
 * to it, so a replaced view waits in m_retiredViews until the rows are updated. Resizing takes the
 * same path through placePartitions(). stop() takes things down from the cycles to the controller,
 * after which start() can build them anew.
 */
#include "ui/partition_screen.h"

#include <QQuickItemGrabResult>
#include <stdexcept>
#include <utility>

#include "core/backend/download_manager.h"
#include "core/playback/content_display_view_model.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/settings/cache_helper.h"
#include "core/startup/player_config.h"
#include "core/telemetry/screenshot_files.h"
#include "core/update/file_io.h"
#include "ui/partition_list_model.h"
#include "ui/partition_view.h"

namespace talvo {

PartitionScreen::PartitionScreen(Services services, QObject* parent)
    : QObject(parent), m_services(services), m_partitions(new PartitionListModel(this)) {
    // Checked before the model exists: both pointers are handed on to every cycle made here. The
    // other services may be null.
    if (m_services.clock == nullptr || m_services.timers == nullptr) {
        throw std::invalid_argument("the partition screen needs a clock and timers");
    }
    // Capturing `this` is sound because the model belongs to this object and is the first thing
    // its destructor resets.
    m_model = std::make_unique<PartitionScreenModel>(
        [this](const QString& partitionId, const SchedulePlayBackModel& scheduleModel) {
            return makeCycle(partitionId, scheduleModel);
        });
    // The rows are updated before the signal, so a handler of layoutChanged() that reads
    // `partitions` finds the new ones.
    m_model->changed = [this] {
        placePartitions();
        emit layoutChanged();
    };
}

PartitionScreen::~PartitionScreen() {
    // The cycles hold the views; they go before the controller they log through.
    m_model.reset();
    // m_partitions is a child and outlives this body, so its rows are emptied while the views they
    // point to still have an owner.
    m_partitions->update({});
    m_views.clear();
}

void PartitionScreen::start() {
    // A second call while running changes nothing; stop() resets m_controller and so opens the way
    // for a new start.
    if (m_controller) {
        return;
    }
    ScreenOperations operations;
    operations.finishSchedule = [this] { m_model->finishSchedule(); };
    operations.getInternetStatus = [this] {
        // m_controller is still null while the constructor of the controller runs, since
        // make_unique has not returned yet; a call from there counts as online.
        const bool online = m_controller ? m_controller->isInternet : true;
        if (online != m_online) {
            m_online = online;
            emit onlineChanged();
        }
    };
    operations.getUpdateContentList = [this](const QString& message) {
        m_model->getUpdateContentList(message);
    };
    operations.goToSplash = [this] {
        // Listeners hear this while the controller still exists. stop() deletes it, so running
        // that here would destroy the object whose function is still on the stack.
        emit goToSplashRequested();
        // Not from inside the controller's own call.
        QMetaObject::invokeMethod(
            this, [this] { ErrorGuard::run("partition screen", [this] { stop(); }); },
            Qt::QueuedConnection);
    };
    // The argument is not used: the schedule is the one the controller holds at the moment of the
    // call.
    operations.startContentCycle = [this](const QString&) {
        m_model->startContentCycle(m_controller->scheduleModel);
    };
    // The grab ends later, perhaps after stop() and a new start(). A QPointer to the controller
    // that asked turns null when that one is deleted, while reading m_controller then could find
    // its successor.
    operations.takeScreenShot = [this](std::function<void(const QString&)> done) {
        // A capture that ends after its controller went reaches nobody.
        takeScreenShot([controller = QPointer<QObject>(m_controller.get()),
                        done = std::move(done)](const QString& path) {
            if (controller && done) {
                done(path);
            } else {
                ScreenshotFiles::removeCapture(path);
            }
        });
    };
    ContentDisplayServices services;
    services.clock = m_services.clock;
    services.activityLogger = m_services.activityLogger;
    services.start.config = m_services.config;
    // A function rather than a value, so the controller gets the size and ratio that hold when it
    // asks, even if QML sets them after start().
    services.start.displayMetrics = [this] {
        return DisplayMetrics{m_size.width(), m_size.height(), m_pixelRatio};
    };
    m_controller = std::make_unique<ContentDisplayViewModel>(std::move(operations), services);
    connect(m_controller.get(), &ContentDisplayViewModel::isInternetChanged, this, [this] {
        ErrorGuard::run("partition screen", [this] { m_controller->getInternetStatus(); });
    });
    // Offered update packages go through the verified update procedure.
    FileIO::Settings update;
    // Without a config these fields keep the defaults of FileIO::Settings; the clock below is set
    // either way.
    if (m_services.config != nullptr) {
        update.publicKeyFile = m_services.config->updatePublicKeyFile;
        update.installerCommand = m_services.config->updateInstallerCommand;
        update.maxPackageBytes = m_services.config->updateMaxBytes;
        update.allowDowngrades = m_services.config->updateAllowDowngrades;
    }
    update.clock = m_services.clock;
    m_update = std::make_unique<FileIO>(update);
    // Set before initFunction(), so that an update offered during the start sequence already finds
    // its handler and m_update.
    m_controller->checkForUpdate = [this](const SoftwareUpdate& offered) {
        m_update->checkForUpdate(offered);
    };
    m_controller->initFunction([this] {
        // The overlay reads the download manager once the start sequence has made it usable.
        ErrorGuard::run("partition screen", [this] {
            // The pointer is set before started(), the NOTIFY signal of `downloads`, so QML reads
            // the new value when it hears the signal.
            m_downloads = &m_controller->downloadManager();
            emit started();
        });
    });
}

void PartitionScreen::stop() {
    if (!m_controller) {
        return;
    }
    // The cycles hold the views and log through the controller: they go first.
    m_model->finishSchedule();
    m_views.clear();
    m_downloads = nullptr;
    // The controller goes before m_update, because its checkForUpdate callback uses that object.
    m_controller.reset();
    m_update.reset();
    emit started();  // the overlay lets go of the download manager
    // With no controller nobody reports the connection, so the screen falls back to online, and
    // the signal is sent only if that is a change.
    if (!m_online) {
        m_online = true;
        emit onlineChanged();
    }
}

QObject* PartitionScreen::downloads() const {
    return m_downloads.data();
}

std::unique_ptr<ContentCycle> PartitionScreen::makeCycle(
    const QString& partitionId, const SchedulePlayBackModel& scheduleModel) {
    // The view is shared between the cycle and m_views. It asks for the screen size through the
    // function each time, so a later resize reaches it; sizes are rounded to whole units, 1279.6
    // becoming 1280.
    auto view = std::make_shared<PartitionView>(
        [this] { return QSize(qRound(m_size.width()), qRound(m_size.height())); },
        m_services.timers);
    ContentCycleServices services;
    services.clock = m_services.clock;
    services.timers = m_services.timers;
    services.videoMonitor = m_services.videoMonitor;
    // The two ids are copied once, when the cycle is made, while the logging callback below looks
    // for the controller at every call and drops documents once it has gone.
    services.deviceId = m_controller ? m_controller->deviceId : QString();
    services.company = m_controller ? m_controller->company : QString();
    services.elasticLogActivity = [this](const QList<nlohmann::ordered_json>& documents) {
        if (m_controller) {
            m_controller->elasticLogActivity(documents);
        }
    };
    auto cycle = std::make_unique<ContentCycle>(partitionId, scheduleModel, view, services);
    view->attach(cycle.get());
    // operator[] makes an empty slot for a partition seen for the first time; a filled slot means
    // that its cycle is being replaced and that a row may still point to the old view.
    std::shared_ptr<PartitionView>& slot = m_views[partitionId];
    if (slot) {
        // The view of the cycle this one replaces stays until QML has let go of it.
        m_retiredViews.push_back(std::move(slot));
    }
    slot = view;
    return cycle;
}

// The controller can still hold a schedule while the screen is idle, so both are checked before
// its name is given.
QString PartitionScreen::scheduleName() const {
    return m_controller && !m_model->isIdle() ? m_controller->scheduleModel.scheduleName
                                              : QString();
}

bool PartitionScreen::idle() const {
    return m_model->isIdle();
}

QObject* PartitionScreen::partitions() const {
    return m_partitions;
}

void PartitionScreen::placePartitions() {
    QList<PartitionListModel::Entry> entries;
    // An idle model gives an empty list, which takes all rows away. So does a size with a side of
    // 0 or less, as m_size has before the first setScreenSize().
    if (!m_model->isIdle() && !m_size.isEmpty()) {
        for (const PartitionRect& rect : m_model->rectangles(m_size.width(), m_size.height())) {
            const auto view = m_views.find(rect.partitionId);
            // m_views can hold a view whose partition has no cycle any more, so a rectangle gets a
            // row only when both are there.
            if (view == m_views.end() || m_model->cycle(rect.partitionId) == nullptr) {
                continue;
            }
            entries.append({rect, view->second.get()});
        }
    }
    m_partitions->update(entries);
    // Only now do the rows point to the new views, so the replaced ones can be let go.
    m_retiredViews.clear();
}

QUrl PartitionScreen::idleBackground() const {
    const IdleBackground background = PartitionScreenModel::idleBackground(
        CacheHelper::getBool(QStringLiteral("imageBackGroundType")),
        CacheHelper::getString(QStringLiteral("imageBackGround")));
    // A built-in path is relative to the QML module's resources, any other is a file on disk.
    return background.builtIn ? QUrl(QStringLiteral("qrc:/qt/qml/Talvo/") + background.path)
                              : QUrl::fromLocalFile(background.path);
}

// Asks the same two settings as idleBackground(), so that the flag and the URL describe the same
// picture.
bool PartitionScreen::idleBackgroundBuiltIn() const {
    return PartitionScreenModel::idleBackground(
               CacheHelper::getBool(QStringLiteral("imageBackGroundType")),
               CacheHelper::getString(QStringLiteral("imageBackGround")))
        .builtIn;
}

void PartitionScreen::setScreenSize(double width, double height, double devicePixelRatio) {
    const QSizeF size(width, height);
    if (size == m_size && devicePixelRatio == m_pixelRatio) {
        return;
    }
    m_size = size;
    // A ratio of 0 or less is stored as 1, so the display metrics carry a positive one.
    m_pixelRatio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    // Only the places change: every partition keeps its item on screen.
    placePartitions();
}

void PartitionScreen::setCaptureItem(QQuickItem* item) {
    m_captureItem = item;
}

void PartitionScreen::takeScreenShot(std::function<void(const QString&)> done) {
    // Without an item, or with one that has no area, `done` is called at once, before this
    // function returns; "error" stands in place of a path.
    if (m_captureItem.isNull() || m_captureItem->width() <= 0 || m_captureItem->height() <= 0) {
        done(QStringLiteral("error"));
        return;
    }
    // One image pixel per logical unit.
    const QSize size(qRound(m_captureItem->width()), qRound(m_captureItem->height()));
    const QSharedPointer<QQuickItemGrabResult> grab = m_captureItem->grabToImage(size);
    if (grab.isNull()) {
        done(QStringLiteral("error"));
        return;
    }
    // The lambda holds the grab because its image is read only when ready() arrives, after this
    // function has returned.
    connect(grab.data(), &QQuickItemGrabResult::ready, this, [grab, done = std::move(done)] {
        ErrorGuard::run("screenshot", [&] {
            // A file of its own, so that the upload of each request sends its own picture.
            const QString path = ScreenshotFiles::newCapturePath();
            // A failed save can leave part of a file behind, so the path is given to
            // removeCapture() before the error is told.
            if (path.isEmpty() || !grab->image().save(path, "PNG")) {
                qCWarning(lcPlayback) << "cannot write the screenshot" << path;
                ScreenshotFiles::removeCapture(path);
                done(QStringLiteral("error"));
                return;
            }
            done(path);
        });
    });
}

}  // namespace talvo
