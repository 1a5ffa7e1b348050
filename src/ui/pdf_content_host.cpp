#include "ui/pdf_content_host.h"

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QThreadPool>
#include <utility>

#include "core/runtime/error_guard.h"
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

std::atomic<quint64> g_nextHost{1};

}  // namespace

PdfContentHost::PdfContentHost(QObject* parent)
    : QObject(parent), m_keyPrefix(QString::number(g_nextHost++) + QLatin1Char('/')) {}

PdfContentHost::~PdfContentHost() {
    release();
}

void PdfContentHost::release() {
    close();
}

QString PdfContentHost::pageKey(int index) const {
    return m_keyPrefix + QString::number(index);
}

void PdfContentHost::open(const QString& filePath,
                          std::function<void(int pageCount, const QString& error)> done) {
    QPdfDocument document;
    const QPdfDocument::Error error = document.load(filePath);
    const int pageCount = error == QPdfDocument::Error::None ? document.pageCount() : 0;
    if (error == QPdfDocument::Error::None) {
        m_filePath = filePath;
        m_open->store(true);
    }
    QMetaObject::invokeMethod(
        this,
        [open = m_open, done = std::move(done), pageCount, text = documentError(error),
         failed = error != QPdfDocument::Error::None] {
            if ((open->load() || failed) && done) {
                ErrorGuard::run("pdf view", [&] { done(pageCount, text); });
            }
        },
        Qt::QueuedConnection);
}

void PdfContentHost::renderPage(int index, std::function<void(const QString& error)> done) {
    if (!m_open->load()) {
        return;
    }
    QPointer<PdfContentHost> self(this);
    const QString path = m_filePath;
    const QString key = pageKey(index);
    auto open = m_open;
    QThreadPool::globalInstance()->start([self, path, key, index, open, done = std::move(done)] {
        // A document of its own: the rendering runs beside the user-interface thread.
        QString error;
        QPdfDocument document;
        if (document.load(path) != QPdfDocument::Error::None) {
            error = QStringLiteral("the document cannot be read");
        } else if (index < 0 || index >= document.pageCount()) {
            error = QStringLiteral("no such page");
        } else {
            const QSize size = document.pagePointSize(index).toSize();
            const QImage rendered = size.isEmpty() ? QImage() : document.render(index, size);
            if (rendered.isNull()) {
                error = QStringLiteral("the page cannot be rendered");
            } else {
                QImage page(rendered.size(), QImage::Format_RGB32);
                page.fill(Qt::white);
                QPainter painter(&page);
                painter.drawImage(0, 0, rendered);
                painter.end();
                if (open->load()) {
                    PdfPageImageProvider::put(key, page);
                    if (!open->load()) {
                        PdfPageImageProvider::drop(key);  // closed meanwhile
                    }
                }
            }
        }
        // Delivered on the user-interface thread, where the host is checked.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, open, done, error] {
                if (self && open->load() && done) {
                    ErrorGuard::run("pdf view", [&] { done(error); });
                }
            },
            Qt::QueuedConnection);
    });
}

void PdfContentHost::showPage(int index) {
    if (!m_open->load()) {
        return;
    }
    const QUrl source(QStringLiteral("image://pdfpage/") + pageKey(index));
    if (source != m_pageSource) {
        m_pageSource = source;
        emit pageChanged();
    }
}

void PdfContentHost::close() {
    m_open->store(false);
    PdfPageImageProvider::drop(m_keyPrefix);
}

}  // namespace talvo
