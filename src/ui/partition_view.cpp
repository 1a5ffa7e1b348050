/*
 * Turns the calls of a content cycle into properties for QML, and carries reports about the
 * showing back to the cycle. Each show function first releases the web or PDF screen on display;
 * show() then sets the properties together and emits changed() once. A web or PDF item gets a
 * host, which QML draws, and a screen object that drives it, both kept until the next showing.
 * When a screen ends or fails, tellCycleLater() queues the news with its showing's id. Reports
 * need attach() first: without a cycle they are dropped.
 */
#include "ui/partition_view.h"

#include <QMetaObject>
#include <QQmlEngine>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/web/network_page_getter.h"
#include "core/web/pdf_viewer_screen.h"
#include "core/web/settings_text_store.h"
#include "core/web/template_html_url_content_screen.h"
#include "core/web/widget_content_screen.h"
#include "core/web/windows_specific_url_screen.h"
#include "core/web/youtube_content_screen.h"
#include "ui/content_image_provider.h"
#include "ui/pdf_content_host.h"
#include "ui/web_content_host.h"

namespace talvo {
namespace {

// These strings are the values that the `fit` property offers QML. Contain leaves the switch for
// the common return, which also serves a value outside the enum.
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

// A view object for QML: owned here, released and deleted from the event loop when its showing
// ends (QML may still hold it until then).
template <class Host>
std::shared_ptr<Host> makeHost() {
    auto* host = new Host;
    // The host has no parent, and the engine must not garbage-collect an object whose life the
    // shared_ptr decides.
    QQmlEngine::setObjectOwnership(host, QQmlEngine::CppOwnership);
    // Runs when the last shared_ptr goes: the host stops its work at once, but its memory stays
    // until the event loop comes round.
    return std::shared_ptr<Host>(host, [](Host* h) {
        h->release();
        h->deleteLater();
    });
}

}  // namespace

PartitionView::PartitionView(std::function<QSize()> screenSize, TimerFactory* timers,
                             QObject* parent)
    : QObject(parent), m_screenSize(std::move(screenSize)), m_timers(timers) {}

PartitionView::~PartitionView() {
    // Done by hand because members are destroyed in reverse order of declaration, which would take
    // the hosts away before the screen that works with them.
    releaseScreen();
}

QObject* PartitionView::webHost() const {
    return m_webHost.get();
}

QObject* PartitionView::pdfHost() const {
    return m_pdfHost.get();
}

QSize PartitionView::screenSize() const {
    // Without a function the result is QSize(), which is invalid (-1 x -1) rather than 0 x 0.
    return m_screenSize ? m_screenSize() : QSize();
}

void PartitionView::show(const QString& mode, const CycleItem* item) {
    // A host that does not fit the new mode goes before changed() is emitted, so QML never sees,
    // say, "image" together with a web host. In "web" mode the host stays, since startScreen() has
    // already stored it.
    if (mode != QLatin1String("web")) {
        m_webHost.reset();
    }
    if (mode != QLatin1String("pdf")) {
        m_pdfHost.reset();
    }
    m_mode = mode;
    if (item != nullptr) {
        m_showingId = item->showingId;
        const QString& path = item->row.fileLocalPath;
        const bool picture =
            item->kind == CycleItemKind::Image || item->kind == CycleItemKind::TemplateImage;
        // An item without a file gives an empty URL. Pictures go through the image provider, under
        // the same URL that preloadImage() uses, so a picture decoded ahead can be found again;
        // everything else is read straight from the file.
        m_source = path.isEmpty() ? QUrl()
                   : picture      ? ContentImageProvider::sourceFor(path)
                                  : QUrl::fromLocalFile(path);
        m_fit = fitName(item->fit);
        // Quarter turns become degrees: 3 gives 270.
        m_rotation = 90 * item->quarterTurns;
        m_volume = item->volume;
        m_templateImage = item->kind == CycleItemKind::TemplateImage;
    } else {
        // Without an item the source, rotation, volume and template flag are cleared, while
        // m_showingId and m_fit keep the values of the last showing.
        m_source = QUrl();
        m_rotation = 0;
        m_volume = 0;
        m_templateImage = false;
    }
    emit changed();
}

void PartitionView::showIdle() {
    releaseScreen();
    show(QStringLiteral("idle"), nullptr);
}

void PartitionView::showImage(const CycleItem& item) {
    releaseScreen();
    show(QStringLiteral("image"), &item);
}

void PartitionView::showVideo(const CycleItem& item) {
    releaseScreen();
    show(QStringLiteral("video"), &item);
}

void PartitionView::showScreen(const CycleItem& item) {
    releaseScreen();
    // Becomes true only when startScreen() returns true, so every other way out leads to the black
    // box below.
    bool started = false;
    ErrorGuard::run("partition view", [&] { started = startScreen(item); });
    if (!started) {
        // startScreen() may have stored a host or a screen before it gave up, so both are dropped
        // again. The item is still passed to show(), which gives QML the id of this showing, and
        // the failure is then reported under the same id.
        releaseScreen();
        show(QStringLiteral("black"), &item);
        tellCycleLater(item.showingId, false);
    }
}

bool PartitionView::startScreen(const CycleItem& item) {
    if (m_timers == nullptr) {
        return false;
    }
    // The id is copied because the callbacks can run long after this call, when `item` may be gone
    // and another showing may be on display.
    const std::uint64_t id = item.showingId;
    const auto complete = [this, id] { tellCycleLater(id, true); };
    // The seconds that the screen passes are ignored: the showing counts as complete as soon as
    // the callback comes.
    const auto completeAfter = [this, id](std::chrono::seconds) { tellCycleLater(id, true); };

    if (item.kind == CycleItemKind::Pdf) {
        m_pdfHost = makeHost<PdfContentHost>();
        auto screen = std::make_shared<PdfViewerScreen>(item.row.fileLocalPath,
                                                        std::chrono::seconds(item.pdfPageSeconds),
                                                        complete, m_pdfHost, m_timers);
        // The same order holds for each kind below: the screen is stored, show() lets QML pick up
        // the host, and only then does start() run. A screen started earlier would work on a host
        // that QML has not been told of.
        m_screen = screen;
        show(QStringLiteral("pdf"), &item);
        screen->start();
        return true;
    }

    // All remaining kinds that have a screen share this type of host, so it is made and stored
    // before the kind is known.
    auto host = makeHost<WebContentHost>();
    m_webHost = host;
    switch (item.kind) {
        case CycleItemKind::TemplateHtmlUrl: {
            auto screen = std::make_shared<TemplateHtmlUrlContentScreen>(
                item.row, completeAfter, host, std::make_shared<NetworkPageGetter>(), m_timers);
            m_screen = screen;
            show(QStringLiteral("web"), &item);
            screen->start();
            return true;
        }
        case CycleItemKind::WebUrl: {
            auto screen =
                std::make_shared<WindowsSpecificUrlScreen>(item.row, completeAfter, host, m_timers);
            m_screen = screen;
            show(QStringLiteral("web"), &item);
            screen->start();
            return true;
        }
        case CycleItemKind::YouTube: {
            // This screen takes a list, so it is given one that holds just this item.
            auto screen = std::make_shared<YoutubeContentScreen>(QList<ContentModel>{item.row}, 0,
                                                                 complete, host, m_timers);
            m_screen = screen;
            show(QStringLiteral("web"), &item);
            screen->start();
            return true;
        }
        case CycleItemKind::Clock:
        case CycleItemKind::Weather:
        case CycleItemKind::RssFeed: {
            // The case labels let only three kinds in, so what is neither clock nor weather is the
            // RSS feed.
            const WidgetKind kind = item.kind == CycleItemKind::Clock     ? WidgetKind::Clock
                                    : item.kind == CycleItemKind::Weather ? WidgetKind::Weather
                                                                          : WidgetKind::Rss;
            auto screen = std::make_shared<WidgetContentScreen>(
                kind, item.row, host, std::make_shared<NetworkPageGetter>(),
                std::make_shared<SettingsTextStore>(), m_timers);
            // The host keeps the prompt maker, so a shared pointer in it would let the host hold
            // the screen alive after releaseScreen(). With the weak one, a request that comes
            // after the screen has gone gets no prompt.
            std::weak_ptr<WidgetContentScreen> weak = screen;
            host->setPromptMaker(
                [weak](const QString& permission, std::function<void(PermissionAnswer)> answer)
                    -> std::unique_ptr<PermissionPrompt> {
                    const auto owner = weak.lock();
                    return owner ? owner->permissionPrompt(permission, std::move(answer)) : nullptr;
                });
            m_screen = screen;
            show(QStringLiteral("web"), &item);
            screen->start();
            return true;
        }
        // Kinds without a screen, such as images, end here: the host made above is dropped and
        // false sends showScreen() to the black box.
        default:
            break;
    }
    m_webHost.reset();
    return false;
}

// Also fine when nothing is on display, since resetting an empty pointer does nothing. m_screen is
// a shared_ptr<void>, but it was made from a typed pointer and so still runs the destructor of the
// right screen class.
void PartitionView::releaseScreen() {
    // The screen goes first, so that nothing it starts reaches the released view.
    m_screen.reset();
    m_webHost.reset();
    m_pdfHost.reset();
}

void PartitionView::tellCycleLater(std::uint64_t showingId, bool completed) {
    // From the event loop: the screen (or the cycle) is still inside its own call here.
    QMetaObject::invokeMethod(
        this,
        [this, showingId, completed] {
            // m_cycle is read when the queued call runs, not when it was queued. If the view
            // itself is deleted first, Qt drops the call, because the view is its context object.
            if (m_cycle == nullptr) {
                return;
            }
            ErrorGuard::run("partition view", [&] {
                if (completed) {
                    m_cycle->onContentComplete(showingId);
                } else {
                    m_cycle->screenFailed(showingId);
                }
            });
        },
        Qt::QueuedConnection);
}

void PartitionView::showBlackBox(const CycleItem& item) {
    releaseScreen();
    show(QStringLiteral("black"), &item);
}

void PartitionView::preloadImage(const QString& path) {
    const QUrl url = ContentImageProvider::sourceFor(path);
    // Asking for the same picture again emits nothing, so QML does not load it twice.
    if (url != m_preloadSource) {
        m_preloadSource = url;
        emit preloadChanged();
    }
}

void PartitionView::clear() {
    // Ends like showIdle(); the preload source is left as it is.
    releaseScreen();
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

void PartitionView::reportVideoError(qulonglong showingId, const QString& reason) {
    if (m_cycle != nullptr) {
        m_cycle->videoFailed(showingId, reason);
    }
}

void PartitionView::reportVideoFrameRate(qulonglong showingId, double framesPerSecond) {
    // A rate of 0 (not known) is neither passed on nor noted, which leaves it to the frames in
    // watchVideoSink() to tell the rate.
    if (m_cycle != nullptr && framesPerSecond > 0) {
        m_frameRateTold = showingId;
        m_cycle->videoFrameRate(showingId, framesPerSecond);
    }
}

void PartitionView::watchVideoSink(qulonglong showingId, QObject* sink) {
    auto* videoSink = qobject_cast<QVideoSink*>(sink);
    // The cast gives null both for a null sink and for an object of another type; nothing is
    // counted then.
    if (videoSink == nullptr) {
        return;
    }
    // Frames arrive on the player's thread; each is counted here, on this one. The connection
    // goes with the sink (one per showing) or with this view.
    connect(
        videoSink, &QVideoSink::videoFrameChanged, this,
        [this, showingId](const QVideoFrame& frame) {
            if (m_cycle == nullptr || !frame.isValid()) {
                return;
            }
            // The rate is told once per showing. If the metadata of showing 7 gave 0, the first
            // frame with a rate of 25 reports 25 and sets m_frameRateTold to 7, and later frames
            // skip this step.
            if (m_frameRateTold != showingId && frame.surfaceFormat().frameRate() > 0) {
                reportVideoFrameRate(showingId, frame.surfaceFormat().frameRate());
            }
            // The id is the one captured when watching began, so frames still queued when the next
            // showing starts are counted for their own.
            m_cycle->videoFrameShown(showingId, frame.handleType() != QVideoFrame::NoHandle);
        },
        Qt::QueuedConnection);
}

}  // namespace talvo
