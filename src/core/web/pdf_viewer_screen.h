#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime/timer_factory.h"
#include "core/web/pdf_document_port.h"

namespace talvo {

// A "PDF" item: shows each page for `duration`, one after the other, and calls `onComplete` once
// after the last. A page that cannot be rendered leaves the previous one on screen for its time.
// A document that cannot be opened ends after one duration, so the partition goes on. After
// dispose() (or destruction) the loop stops without rendering or completing.
class PdfViewerScreen {
  public:
    // Throws std::invalid_argument when the view or the timers are missing, or `duration` is not
    // positive.
    PdfViewerScreen(QString filePath, std::chrono::seconds duration,
                    std::function<void()> onComplete, std::shared_ptr<PdfDocumentPort> view,
                    TimerFactory* timers);
    ~PdfViewerScreen();
    PdfViewerScreen(const PdfViewerScreen&) = delete;
    PdfViewerScreen& operator=(const PdfViewerScreen&) = delete;

    void start();
    void dispose();

    int currentPage() const { return m_currentPage; }
    int pageCount() const { return m_pageCount; }
    // The page whose picture is on screen; -1 before the first is ready.
    int shownPage() const { return m_shownPage; }
    bool hasEnded() const { return m_ended; }

  private:
    void opened(int pageCount, const QString& error);
    void render(int index);
    void waitThenStep();
    void step();
    void end();

    QString m_filePath;
    std::chrono::seconds m_duration;
    std::function<void()> m_onComplete;
    std::shared_ptr<PdfDocumentPort> m_view;
    TimerFactory* m_timers;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TimerPtr m_timer;
    int m_currentPage = 0;
    int m_pageCount = 0;
    int m_shownPage = -1;
    bool m_started = false;
    bool m_opened = false;
    bool m_disposed = false;
    bool m_ended = false;
};

}  // namespace talvo
