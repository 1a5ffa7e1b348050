/*
 * Asks the backend which background image to use and brings that image into the folder. Control
 * runs from start() through workerReady(), handleReply() and _handleResponse() to download() and
 * downloaded(); a chain that stops early goes straight to end(). The managers share busyPaths(): a
 * path is claimed there before its download and given back when the download finishes or the
 * manager is destroyed.
 */
#include "core/backend/preferences_image_manager.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSet>

#include "core/backend/file_transfer.h"
#include "core/backend/network_worker.h"
#include "core/backend/url_file_name.h"
#include "core/model/back_ground_response.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

namespace talvo {
namespace {

// Image paths being written by some manager (main thread only).
QSet<QString>& busyPaths() {
    static QSet<QString> paths;
    return paths;
}

// A failure reply: one of our reply texts or a status code. Anything else is a body to read.
bool isFailureReply(const QString& reply) {
    if (reply.isEmpty() || reply == QLatin1String(http::kError) ||
        reply == QLatin1String(http::kNoInternet)) {
        return true;
    }
    // "404" converts and counts as a failure; a JSON object does not convert, so it goes on to be
    // parsed.
    bool isNumber = false;
    reply.toInt(&isNumber);
    return isNumber;
}

}  // namespace

PreferencesImageManager::PreferencesImageManager(QString token, QString baseUrl, QString folderPath,
                                                 Callbacks callbacks, Options options,
                                                 QObject* parent)
    : QObject(parent),
      m_token(std::move(token)),
      m_baseUrl(std::move(baseUrl)),
      m_folderPath(std::move(folderPath)),
      m_callbacks(std::move(callbacks)),
      m_options(options) {}

PreferencesImageManager::~PreferencesImageManager() {
    m_transfer.reset();  // aborts a download and removes its partial file
    m_worker.reset();
    // A claim still held here belongs to a download that never reached downloaded(). Left in the
    // set, it would make later managers skip this image until the process ends.
    if (!m_claimedPath.isEmpty()) {
        busyPaths().remove(m_claimedPath);
    }
}

void PreferencesImageManager::start() {
    // end() resets m_worker, so m_ended is what keeps a finished manager from starting again.
    if (m_worker || m_ended) {
        return;
    }
    m_worker = std::make_unique<NetworkWorker>(QStringLiteral("background image"));
    // This first job only answers, which shows that the worker thread is running; the real request
    // is posted from its answer.
    m_worker->call<bool>(
        [](QNetworkAccessManager&, std::function<void(bool)> answer) { answer(true); }, this,
        [this](bool) { workerReady(); });
}

void PreferencesImageManager::workerReady() {
    http::Request request;
    request.baseUrl = m_baseUrl;
    request.path = QStringLiteral("company-preference");
    request.accessToken = m_token;
    request.timeouts = m_options.timeouts;
    m_worker->call<QString>(
        [request](QNetworkAccessManager& network, std::function<void(QString)> answer) {
            http::send(network, request,
                       [answer](const http::Result& result) { answer(result.replyText()); });
        },
        this, [this](const QString& reply) { handleReply(reply); });
}

void PreferencesImageManager::handleReply(const QString& reply) {
    if (m_ended) {
        return;
    }
    if (isFailureReply(reply)) {
        qCInfo(lcBackend).noquote() << "company preference failed:" << reply;
        // end() still uses this object after the callback, so the callback must not delete the
        // manager directly.
        if (m_callbacks.onError) {
            m_callbacks.onError(reply);
        }
        end();
        return;
    }
    _handleResponse(reply);
}

void PreferencesImageManager::_handleResponse(const QString& body) {
    QString signedUrl;
    try {
        // A body that cannot be parsed leaves the address empty and so ends like a reply without
        // an image.
        signedUrl = BackGroundResponse::fromJsonText(body.toUtf8()).signedUrl().value_or(QString());
    } catch (const std::exception&) {
        qCWarning(lcBackend) << "the company preference is not readable; background unchanged";
    }
    const QString name = signedUrl.isEmpty() ? QString() : getFilenameFromUrl(signedUrl);
    if (name.isEmpty()) {
        end();  // no background image: nothing changes, nothing is redrawn
        return;
    }
    const QString path = m_folderPath + name;
    // The name alone decides: a file already there is used without comparing its content.
    if (QFileInfo(path).isFile()) {
        if (m_callbacks.onExist) {
            m_callbacks.onExist(path);
        }
        end();
        return;
    }
    if (busyPaths().contains(path)) {
        qCInfo(lcBackend).noquote() << "background image" << name << "is already being fetched";
        end();
        return;
    }
    busyPaths().insert(path);
    // Remembered so that the destructor can give the claim back if the download is cut short.
    m_claimedPath = path;
    download(signedUrl, path);
}

void PreferencesImageManager::download(const QString& url, const QString& path) {
    // Like every file download: into a partial file, moved into place only when whole, within
    // the process's size and disk bounds.
    FileTransfer::Options options;
    // A limit of zero or less keeps FileTransfer's own default.
    if (m_options.downloadTimeouts.idle.count() > 0) {
        options.idleTimeoutMs = static_cast<int>(m_options.downloadTimeouts.idle.count());
    }
    m_transfer = std::make_unique<FileTransfer>(QUrl(url), path, options);
    connect(m_transfer.get(), &FileTransfer::finished, this,
            [this, path](const FileTransfer::Result& result) {
                // The transfer is still emitting this signal, and `result` may live inside it, so
                // it is deleted later. Releasing it also keeps the destructor from deleting it a
                // second time.
                m_transfer.release()->deleteLater();
                if (!result.ok) {
                    qCWarning(lcBackend).noquote()
                        << "background image download failed:" << result.error;
                }
                downloaded(path, result.ok);
            });
    m_transfer->start();
}

void PreferencesImageManager::downloaded(const QString& path, bool ok) {
    // Given back before the callbacks, so one that starts another manager for the same image does
    // not find the path busy.
    busyPaths().remove(path);
    m_claimedPath.clear();
    if (ok) {
        if (m_callbacks.onMessage) {
            m_callbacks.onMessage(path);
        }
    } else if (m_callbacks.onError) {
        m_callbacks.onError(QString::fromLatin1(kErrorDownloading));
    }
    end();
}

void PreferencesImageManager::end() {
    if (m_ended) {
        return;
    }
    // Set before the signal, so a slot that asks hasEnded() gets true and a nested end() does
    // nothing.
    m_ended = true;
    m_worker.reset();
    emit ended();
}

}  // namespace talvo
