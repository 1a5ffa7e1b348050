#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "core/backend/http_call.h"

class QNetworkAccessManager;

namespace talvo {

// Uploads a screenshot to the backend from a one-shot worker: PATCH "snapshot/<request id>" (the id
// percent-encoded as one path segment; "." and ".." are refused) as a multipart form with the field
// "device" and the file part "snapshot_image" (file name and "image/<extension>" taken from the
// path), with the bearer token. The worker answers "success" (status 200) or "error" (any other
// status, no connection, or no such file: then nothing is sent).
class SnapshotUploader : public QObject {
    Q_OBJECT

  public:
    // The worker's start message after the reply port, in its order.
    struct Message {
        QString filePath;  // "error" when the capture failed
        QString requestId;
        QString device;
        QString bearerToken;
        QString baseUrl;
    };

    explicit SnapshotUploader(QObject* parent = nullptr);

    // Reads the base address and the token and starts the upload worker; returns once it is
    // started. `answered` (optional) gets the worker's answer.
    void fetchSnapShotNetworkCall(const QString& path, const QString& requestId,
                                  const QString& device,
                                  std::function<void(const QString& reply)> answered = {});

    // The worker's job, on the worker thread: sends the upload on `network` and answers once.
    static void snapShotIsolateManager(const Message& message, QNetworkAccessManager& network,
                                       const std::function<void(QString)>& answer);

  signals:
    void uploadAnswered(const QString& reply);
};

}  // namespace talvo
