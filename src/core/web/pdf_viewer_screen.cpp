/*
 * Steps through the pages of a PDF on a timer. start() opens the document, and its report begins a
 * loop in which each step asks for the next page and arms the timer again, until the step after
 * the last page ends the item. Rendering runs beside the timer and never holds it up, so a slow or
 * failed page does not stall the loop. The view's reports can arrive late, so each first checks
 * that the screen still exists and is not disposed.
 */
#include "core/web/pdf_viewer_screen.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

namespace talvo {

PdfViewerScreen::PdfViewerScreen(QString filePath, std::chrono::seconds duration,
                                 std::function<void()> onComplete,
                                 std::shared_ptr<PdfDocumentPort> view, TimerFactory* timers)
    : m_filePath(std::move(filePath)),
      m_duration(duration),
      m_onComplete(std::move(onComplete)),
      m_view(std::move(view)),
      m_timers(timers) {
    if (!m_view || m_timers == nullptr || m_duration.count() <= 0) {
        throw std::invalid_argument("PDF screen needs a view, timers and a positive duration");
    }
}

PdfViewerScreen::~PdfViewerScreen() {
    dispose();
}

// Works once; a second call, or one after dispose(), does nothing.
void PdfViewerScreen::start() {
    if (m_started || m_disposed) {
        return;
    }
    m_started = true;
    m_view->open(m_filePath,
                 [this, alive = std::weak_ptr<bool>(m_alive)](int pageCount, const QString& error) {
                     // `alive` has to be tested first: once the screen is destroyed, reading
                     // m_disposed through `this` would be invalid.
                     if (alive.expired() || m_disposed) {
                         return;
                     }
                     ErrorGuard::run("pdf open", [&] { opened(pageCount, error); });
                 });
}

void PdfViewerScreen::dispose() {
    if (m_disposed) {
        return;
    }
    // Set before the clean-up, so a report or step that still arrives finds the screen disposed
    // and returns.
    m_disposed = true;
    m_timer.reset();
    // A document that failed to open, or has not yet reported, is not closed here.
    if (m_opened) {
        m_view->close();
    }
}

void PdfViewerScreen::opened(int pageCount, const QString& error) {
    if (!error.isEmpty()) {
        qCWarning(lcPlayback).noquote() << "Error opening PDF: " + error;
        // Nothing to show: the item still ends after one page's time.
        waitThenStep();
        return;
    }
    m_opened = true;
    m_pageCount = std::max(pageCount, 0);
    m_currentPage = 0;
    if (m_pageCount > 0) {
        render(0);
    }
    // The page's time runs from the render request, not from when its picture appears. A document
    // with no pages also waits one duration and then ends.
    waitThenStep();
}

void PdfViewerScreen::render(int index) {
    m_view->renderPage(index,
                       [this, index, alive = std::weak_ptr<bool>(m_alive)](const QString& error) {
                           if (alive.expired() || m_disposed) {
                               return;
                           }
                           if (!error.isEmpty()) {
                               qCWarning(lcPlayback).noquote()
                                   << "Error loading page " + QString::number(index) + ": " + error;
                               return;
                           }
                           // A late rendering of a page already passed would replace a newer one.
                           if (index != m_currentPage) {
                               return;
                           }
                           ErrorGuard::run("pdf page", [&] {
                               m_shownPage = index;
                               m_view->showPage(index);
                           });
                       });
}

void PdfViewerScreen::waitThenStep() {
    m_timer = m_timers->singleShot(m_duration, [this] { step(); });
}

void PdfViewerScreen::step() {
    if (m_disposed || m_ended) {
        return;
    }
    // With 3 pages of 10 seconds, the steps at 10 and 20 seconds move to pages 1 and 2, and the
    // one at 30 seconds ends the item.
    if (m_currentPage < m_pageCount - 1) {
        ++m_currentPage;
        render(m_currentPage);
        waitThenStep();
        return;
    }
    end();
}

void PdfViewerScreen::end() {
    // Set before the callback, so hasEnded() is already true inside it and a further step does
    // nothing.
    m_ended = true;
    if (m_onComplete) {
        m_onComplete();
    }
}

}  // namespace talvo
