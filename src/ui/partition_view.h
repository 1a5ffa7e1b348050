#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "core/playback/content_cycle.h"

namespace talvo {

class PdfContentHost;
class TimerFactory;
class WebContentHost;

// The view of one partition's content cycle, as QML reads it: what to show (mode, source, fit,
// rotation, volume) for the current showing, and the reports QML makes about it. Decisions stay
// in the cycle; this object only carries them.
class PartitionView : public QObject, public ContentCycleView {
    Q_OBJECT
    // "idle", "image", "video", "web", "pdf" or "black".
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QUrl source READ source NOTIFY changed)
    // "stretch", "cover", "fitWidth" or "contain".
    Q_PROPERTY(QString fit READ fit NOTIFY changed)
    Q_PROPERTY(int rotation READ rotation NOTIFY changed)
    Q_PROPERTY(double volume READ volume NOTIFY changed)
    Q_PROPERTY(qulonglong showingId READ showingId NOTIFY changed)
    // A template-content image is drawn as a 1920 x 1080 picture.
    Q_PROPERTY(bool templateImage READ templateImage NOTIFY changed)
    // The next image, decoded ahead into the image cache so that it shows without delay.
    Q_PROPERTY(QUrl preloadSource READ preloadSource NOTIFY preloadChanged)
    // The web view or PDF view of the current showing (web and PDF modes); none otherwise.
    Q_PROPERTY(QObject* webHost READ webHost NOTIFY changed)
    Q_PROPERTY(QObject* pdfHost READ pdfHost NOTIFY changed)

  public:
    // `timers` runs the web and PDF screens; without it those items show black and end after
    // their display time.
    explicit PartitionView(std::function<QSize()> screenSize, TimerFactory* timers = nullptr,
                           QObject* parent = nullptr);
    ~PartitionView() override;

    // The cycle that receives this view's reports; none until set.
    void attach(ContentCycle* cycle) { m_cycle = cycle; }

    QString mode() const { return m_mode; }
    QUrl source() const { return m_source; }
    QString fit() const { return m_fit; }
    int rotation() const { return m_rotation; }
    double volume() const { return m_volume; }
    qulonglong showingId() const { return m_showingId; }
    bool templateImage() const { return m_templateImage; }

    // Reports of QML about a showing.
    Q_INVOKABLE void reportVideoOpened(qulonglong showingId, qint64 lengthMs);
    Q_INVOKABLE void reportVideoEnded(qulonglong showingId);
    Q_INVOKABLE void reportVideoFailed(qulonglong showingId);
    // The player failed while playing, with its error text.
    Q_INVOKABLE void reportVideoError(qulonglong showingId, const QString& reason);
    // Frames per second of the video, from its metadata (0: not known).
    Q_INVOKABLE void reportVideoFrameRate(qulonglong showingId, double framesPerSecond);
    // Counts the frames that `sink` (a QVideoSink) shows for the showing, with where each comes
    // from (a frame with a texture handle comes from a hardware decoder).
    Q_INVOKABLE void watchVideoSink(qulonglong showingId, QObject* sink);

    QSize screenSize() const override;
    void showIdle() override;
    void showImage(const CycleItem& item) override;
    void showVideo(const CycleItem& item) override;
    // Starts the item's web or PDF screen; it calls back when its item ends.
    void showScreen(const CycleItem& item) override;
    void showBlackBox(const CycleItem& item) override;
    // QML decodes the picture into the content pictures' cache (ContentImageProvider).
    void preloadImage(const QString& path) override;
    void clear() override;

    QUrl preloadSource() const { return m_preloadSource; }
    QObject* webHost() const;
    QObject* pdfHost() const;

  signals:
    void changed();
    void preloadChanged();

  private:
    void show(const QString& mode, const CycleItem* item);
    // Makes and starts the screen of a web or PDF item; false when the item has none.
    bool startScreen(const CycleItem& item);
    // The screen on display goes: it never calls back, and its view is released.
    void releaseScreen();
    // Tells the cycle from the event loop that showing `showingId` has completed, or that its
    // screen failed (it then ends after its display time).
    void tellCycleLater(std::uint64_t showingId, bool completed);

    std::function<QSize()> m_screenSize;
    TimerFactory* m_timers = nullptr;
    // The screen on display and its view.
    std::shared_ptr<void> m_screen;
    std::shared_ptr<WebContentHost> m_webHost;
    std::shared_ptr<PdfContentHost> m_pdfHost;
    ContentCycle* m_cycle = nullptr;
    QString m_mode = QStringLiteral("idle");
    QUrl m_source;
    QString m_fit = QStringLiteral("contain");
    int m_rotation = 0;
    double m_volume = 0;
    qulonglong m_showingId = 0;
    bool m_templateImage = false;
    QUrl m_preloadSource;
    // The showing whose frame rate has been told from its frames.
    qulonglong m_frameRateTold = 0;
};

}  // namespace talvo
