#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/backend/http_call.h"

namespace talvo {

class FileTransfer;
class NetworkWorker;

// Fetches the company's background-image preference on a background worker and brings the image
// file into the image folder. Serves one request: start() sends it, and the manager ends (worker
// stopped, ended() emitted) once it has handled the one reply.
//
// Outcomes, each reported once on the main thread:
// - a failure reply ("error", "no_internet", "" or a status code): onError(reply);
// - a reply without a usable signed address (no image, unreadable body): nothing;
// - the image file already in the folder: onExist(path);
// - the image downloaded: onMessage(path); a failed download: onError("error_downloading").
//
// The image is downloaded with FileTransfer (on a thread of its own) into a partial file and
// renamed into place only when whole with status 200, so a file in place is always whole; a failed
// download leaves neither the file nor the partial file behind. Two managers never write the same
// image at once: the later one leaves it to the earlier and reports nothing.
class PreferencesImageManager : public QObject {
    Q_OBJECT

  public:
    static constexpr char kErrorDownloading[] = "error_downloading";

    struct Callbacks {
        std::function<void(const QString& path)> onMessage;
        std::function<void(const QString& path)> onExist;
        std::function<void(const QString& reply)> onError;
    };
    struct Options {
        http::Timeouts timeouts = http::kApiTimeouts;
        http::Timeouts downloadTimeouts = http::kDownloadTimeouts;
    };

    // `folderPath` ends with "/". Nothing runs until start().
    PreferencesImageManager(QString token, QString baseUrl, QString folderPath, Callbacks callbacks,
                            Options options, QObject* parent = nullptr);
    ~PreferencesImageManager() override;

    // Starts the worker; the one request goes out once the worker runs.
    void start();
    bool hasEnded() const { return m_ended; }

  signals:
    // The one reply has been handled; the owner may delete the manager (with deleteLater).
    void ended();

  private:
    void workerReady();
    void handleReply(const QString& reply);
    void _handleResponse(const QString& body);
    void download(const QString& url, const QString& path);
    void downloaded(const QString& path, bool ok);
    void end();

    QString m_token;
    QString m_baseUrl;
    QString m_folderPath;
    Callbacks m_callbacks;
    Options m_options;
    std::unique_ptr<NetworkWorker> m_worker;
    std::unique_ptr<FileTransfer> m_transfer;
    QString m_claimedPath;
    bool m_ended = false;
};

}  // namespace talvo
