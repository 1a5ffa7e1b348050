#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace talvo {

class SqliteConnection;

// The database writes of remote commands, without waiting for the disk on this thread.
//
// With the database's own setting every commit waits for a sync of its write-ahead log, and on a
// busy disk one sync can take over 100 ms; a burst of commands would hold the screen for each.
// Here a command's commits go to the log without that wait (a process crash loses none of them:
// the log is the operating system's already), and a background thread then syncs the log. One sync
// covers every command committed before it began, so a burst costs a few syncs, none of them on
// this thread; a command committed while a sync runs gets the next one. Once a sync that began
// after a command's commit has returned, a power cut cannot lose that command either. A failed
// sync is tried again with the next command.
//
// Without a write-ahead log, or where files cannot be synced this way (Windows), commands commit
// with the database's own syncs.
//
// Main thread only.
class CommandWrites : public QObject {
    Q_OBJECT

  public:
    // Syncs a file (or a folder) to the disk; false when that failed. A file that does not exist
    // counts as synced: the database removes its log only after a checkpoint has synced the rest.
    using SyncFile = std::function<bool(const QString& path)>;

    explicit CommandWrites(QObject* parent = nullptr);
    explicit CommandWrites(SyncFile sync, QObject* parent = nullptr);
    ~CommandWrites() override;

    // Runs one command's `body`, whose writes go through `connection` (none: it runs as is).
    // Exceptions of `body` pass through.
    void run(const std::shared_ptr<SqliteConnection>& connection,
             const std::function<void()>& body);

    // fdatasync() of the file; the default SyncFile.
    static bool syncFile(const QString& path);

  private:
    void startSync();
    void syncDone(quint64 upTo, bool ok);

    SyncFile m_sync;
    QString m_logPath;     // the write-ahead log of the commands' database
    QString m_folderPath;  // its folder, synced once for the log's own entry
    bool m_folderSynced = false;
    quint64 m_run = 0;     // commands run with their sync deferred
    quint64 m_synced = 0;  // of these, the first m_synced are on the disk
    bool m_syncRunning = false;
};

}  // namespace talvo
