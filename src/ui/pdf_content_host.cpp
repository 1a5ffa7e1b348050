#include "ui/pdf_content_host.h"

#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QPdfDocument>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/runtime/error_guard.h"
#include "core/runtime/worker.h"
#include "ui/pdf_page_image_provider.h"

namespace talvo {
namespace {

QString documentError(QPdfDocument::Error error) {
    switch (error) {
        case QPdfDocument::Error::None:
            return {};
        case QPdfDocument::Error::FileNotFound:
            return QStringLiteral("file not found");
        case QPdfDocument::Error::InvalidFileFormat:
            return QStringLiteral("not a PDF document");
        case QPdfDocument::Error::IncorrectPassword:
            return QStringLiteral("the document is protected by a password");
        case QPdfDocument::Error::UnsupportedSecurityScheme:
            return QStringLiteral("unsupported security scheme");
        case QPdfDocument::Error::DataNotYetAvailable:
        case QPdfDocument::Error::Unknown:
            break;
    }
    return QStringLiteral("the document cannot be read");
}

// Distinct keys for the pages of every showing, so that no page of one is ever served for another.
std::atomic<quint64> g_nextShowing{1};

struct Opened {
    int pageCount = 0;
    QString error;
};

struct Rendered {
    QString error;
    QSizeF drawn;
};

// Pages fit this when the partition's size is not known.
constexpr QSize kFallbackArea(1920, 1080);

}  // namespace

// Shared between the host and the jobs on its thread. `document` is made, used and deleted on that
// thread only; `open` is read there and written by the host.
struct PdfContentHost::Showing {
    explicit Showing(QString path)
        : filePath(std::move(path)),
          keyPrefix(QString::number(g_nextShowing++) + QLatin1Char('/')) {}

    const QString filePath;
    const QString keyPrefix;
    std::atomic<bool> open{true};
    std::unique_ptr<QPdfDocument> document;
};

PdfContentHost::PdfContentHost(QObject* parent)
    : QObject(parent), m_worker(std::make_unique<Worker>(QStringLiteral("pdf view"))) {}

PdfContentHost::~PdfContentHost() {
    release();
    // Lets the thread finish what it was given, the document's closing last (a page being rendered
    // is waited for), before it ends.
    QMetaObject::invokeMethod(
        m_worker->anchor(), [] {}, Qt::BlockingQueuedConnection);
    m_worker.reset();
}

void PdfContentHost::release() {
    close();
}

QString PdfContentHost::pageKey(int index) const {
    return m_showing ? m_showing->keyPrefix + QString::number(index) : QString();
}

void PdfContentHost::open(const QString& filePath,
                          std::function<void(int pageCount, const QString& error)> done) {
    close();
    auto showing = std::make_shared<Showing>(filePath);
    m_showing = showing;
    m_worker->run(
        [showing] {
            Opened opened;
            if (!showing->open.load()) {
                return opened;  // closed before it was its turn: the report is dropped
            }
            auto document = std::make_unique<QPdfDocument>();
            const QPdfDocument::Error error = document->load(showing->filePath);
            opened.error = documentError(error);
            if (error == QPdfDocument::Error::None) {
                opened.pageCount = document->pageCount();
                showing->document = std::move(document);
            }
            return opened;
        },
        this,
        [this, showing, done = std::move(done)](const Opened& opened) {
            const bool failed = !opened.error.isEmpty();
            if (showing == m_showing && showing->open.load() && !failed) {
                m_loaded = true;
            }
            // An unreadable document is reported whatever happened since.
            if ((showing->open.load() || failed) && done) {
                ErrorGuard::run("pdf view", [&] { done(opened.pageCount, opened.error); });
            }
        });
}

QSizeF PdfContentHost::drawnSize(QSizeF points, QSizeF viewport) {
    if (points.isEmpty() || viewport.isEmpty()) {
        return points;
    }
    const double scale =
        std::min({1.0, viewport.width() / points.width(), viewport.height() / points.height()});
    return points * scale;
}

void PdfContentHost::setViewport(double width, double height, double devicePixelRatio) {
    m_viewport = QSizeF(width, height);
    m_pixelRatio = devicePixelRatio > 0 && std::isfinite(devicePixelRatio) ? devicePixelRatio : 1;
}

QSizeF PdfContentHost::fitArea() const {
    if (!m_viewport.isEmpty()) {
        return m_viewport;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr && !screen->size().isEmpty() ? QSizeF(screen->size())
                                                          : QSizeF(kFallbackArea);
}

void PdfContentHost::renderPage(int index, std::function<void(const QString& error)> done) {
    if (!m_loaded || !m_showing) {
        return;
    }
    auto showing = m_showing;
    const QString key = pageKey(index);
    const QSizeF area = fitArea();
    const double ratio = m_pixelRatio;
    m_worker->run(
        [showing, index, key, area, ratio] {
            Rendered result;
            if (!showing->open.load() || !showing->document) {
                result.error = QStringLiteral("the document is closed");  // the report is dropped
                return result;
            }
            QPdfDocument& document = *showing->document;
            if (index < 0 || index >= document.pageCount()) {
                result.error = QStringLiteral("no such page");
                return result;
            }
            // Never larger than it is drawn: a page of any size costs at most the partition.
            result.drawn = drawnSize(document.pagePointSize(index), area);
            const QSize pixels(static_cast<int>(std::ceil(result.drawn.width() * ratio)),
                               static_cast<int>(std::ceil(result.drawn.height() * ratio)));
            const QImage rendered = pixels.isEmpty() ? QImage() : document.render(index, pixels);
            if (rendered.isNull()) {
                result.error = QStringLiteral("the page cannot be rendered");
                return result;
            }
            QImage page(rendered.size(), QImage::Format_RGB32);
            page.fill(Qt::white);
            QPainter painter(&page);
            painter.drawImage(0, 0, rendered);
            painter.end();
            if (showing->open.load()) {
                PdfPageImageProvider::put(key, page);
                if (!showing->open.load()) {
                    PdfPageImageProvider::drop(key);  // closed meanwhile
                }
            }
            return result;
        },
        this,
        [this, showing, index, done = std::move(done)](const Rendered& rendered) {
            if (!showing->open.load()) {
                return;
            }
            if (rendered.error.isEmpty() && showing == m_showing) {
                m_drawnSizes[index] = rendered.drawn;
            }
            if (done) {
                ErrorGuard::run("pdf view", [&] { done(rendered.error); });
            }
        });
}

void PdfContentHost::showPage(int index) {
    if (!m_loaded || !m_showing) {
        return;
    }
    const QUrl source(QStringLiteral("image://pdfpage/") + pageKey(index));
    if (source == m_pageSource) {
        return;
    }
    const auto drawn = m_drawnSizes.find(index);
    m_pageSize = drawn != m_drawnSizes.end() ? drawn->second : QSizeF();
    m_pageSource = source;
    // The page on screen is the only one kept; the next joins it when it has been rendered.
    PdfPageImageProvider::dropAllBut(m_showing->keyPrefix, pageKey(index));
    std::erase_if(m_drawnSizes, [index](const auto& entry) { return entry.first != index; });
    emit pageChanged();
}

void PdfContentHost::close() {
    m_loaded = false;
    m_drawnSizes.clear();
    if (!m_showing) {
        return;
    }
    const auto showing = std::exchange(m_showing, nullptr);
    showing->open.store(false);
    PdfPageImageProvider::drop(showing->keyPrefix);
    // The document goes on the thread it lives on, after any job for it already queued.
    m_worker->post([showing] { showing->document.reset(); });
}

}  // namespace talvo
