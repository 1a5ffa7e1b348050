#include "core/backend/preferences_image_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <filesystem>
#include <system_error>

#include "core/backend/network_worker.h"
#include "core/backend/url_file_name.h"
#include "core/model/back_ground_response.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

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
    bool isNumber = false;
    reply.toInt(&isNumber);
    return isNumber;
}

bool syncToDisk(QFile& file) {
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Runs on the worker thread: streams `url` into "<path>.part" and renames it onto `path` once
// the whole body has come with status 200. Answers whether the file is in place.
void downloadInto(QNetworkAccessManager& network, const QString& url, const QString& path,
                  http::Timeouts timeouts, const std::function<void(bool)>& answer) {
    const QString partPath = path + QStringLiteral(".part");
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        qCWarning(lcBackend).noquote() << "cannot make the image folder for" << path;
        answer(false);
        return;
    }
    QNetworkRequest request;
    try {
        // Over https only, like every other download.
        if (QUrl(url).scheme() != QLatin1String("https")) {
            throw http::RequestError("not an https address");
        }
        request = http::plainRequest(QUrl(url));
    } catch (const std::exception&) {
        qCWarning(lcBackend) << "the background image address is not a usable https address";
        answer(false);
        return;
    }
    auto part = std::make_shared<QFile>(partPath);
    if (!part->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcBackend).noquote() << "cannot write" << partPath << ":" << part->errorString();
        answer(false);
        return;
    }
    http::WatchOptions options;
    options.timeouts = timeouts;
    options.sink = [part](const QByteArray& chunk) { return part->write(chunk) == chunk.size(); };
    http::watchReply(network.get(request), std::move(options),
                     [part, path, answer](const http::Result& result) {
                         bool ok = result.isOk() && syncToDisk(*part);
                         part->close();
                         if (ok) {
                             std::error_code error;
                             std::filesystem::rename(part->fileName().toStdU16String(),
                                                     path.toStdU16String(), error);
                             ok = !error;
                         }
                         if (!ok) {
                             qCWarning(lcBackend).noquote()
                                 << "background image download failed:"
                                 << (result.kind == http::Result::Kind::Answered
                                         ? QStringLiteral("status %1").arg(result.status)
                                         : result.detail);
                             part->remove();
                         }
                         answer(ok);
                     });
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
    m_worker.reset();  // aborts a download; its answer is dropped and the ".part" stays behind
    if (!m_claimedPath.isEmpty()) {
        busyPaths().remove(m_claimedPath);
        QFile::remove(m_claimedPath + QStringLiteral(".part"));
    }
}

void PreferencesImageManager::start() {
    if (m_worker || m_ended) {
        return;
    }
    m_worker = std::make_unique<NetworkWorker>(QStringLiteral("background image"));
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
    m_claimedPath = path;
    download(signedUrl, path);
}

void PreferencesImageManager::download(const QString& url, const QString& path) {
    const http::Timeouts timeouts = m_options.downloadTimeouts;
    m_worker->call<bool>(
        [url, path, timeouts](QNetworkAccessManager& network, std::function<void(bool)> answer) {
            downloadInto(network, url, path, timeouts, answer);
        },
        this, [this, path](bool ok) { downloaded(path, ok); });
}

void PreferencesImageManager::downloaded(const QString& path, bool ok) {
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
    m_ended = true;
    m_worker.reset();
    emit ended();
}

}  // namespace talvo
