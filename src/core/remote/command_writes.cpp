/*
 * Runs each command's database writes with a lowered sync setting, then syncs the log on a pool
 * thread. run() numbers the commands, startSync() notes the number reached, and syncDone() records
 * it back on the application's thread and starts another round if more commands have run since. An
 * object has one sync under way at a time.
 */
#include "core/remote/command_writes.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/store/sqlite_connection.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace talvo {

namespace {

#ifdef Q_OS_UNIX
constexpr bool kCanSyncFiles = true;
#else
constexpr bool kCanSyncFiles = false;
#endif

// Restores the connection's sync setting when the command's body ends, however it ends.
class SyncSettingScope {
  public:
    // The members are initialised in the order of their declaration: the setting is read through
    // m_connection once that holds the pointer, and before the body below changes it.
    SyncSettingScope(std::shared_ptr<SqliteConnection> connection)
        : m_connection(std::move(connection)),
          m_previous(m_connection->scalar(QStringLiteral("PRAGMA synchronous")).toInt()) {
        m_connection->exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    }
    ~SyncSettingScope() {
        // An exception leaving a destructor would end the process, so it is caught and logged
        // here.
        try {
            m_connection->exec(QStringLiteral("PRAGMA synchronous = %1").arg(m_previous));
        } catch (const std::exception& error) {
            qCWarning(lcStore) << "the database's sync setting cannot be restored:" << error.what();
        }
    }
    SyncSettingScope(const SyncSettingScope&) = delete;
    SyncSettingScope& operator=(const SyncSettingScope&) = delete;

  private:
    std::shared_ptr<SqliteConnection> m_connection;
    int m_previous;
};

}  // namespace

CommandWrites::CommandWrites(QObject* parent) : CommandWrites(&CommandWrites::syncFile, parent) {}

CommandWrites::CommandWrites(SyncFile sync, QObject* parent)
    : QObject(parent), m_sync(std::move(sync)) {}

CommandWrites::~CommandWrites() = default;

bool CommandWrites::syncFile(const QString& path) {
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    // Read-only access is enough for fdatasync() and is the only mode in which a folder can be
    // opened.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    const bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
#else
    Q_UNUSED(path);
    return false;
#endif
}

void CommandWrites::run(const std::shared_ptr<SqliteConnection>& connection,
                        const std::function<void()>& body) {
    // A null connection stops the test before the query. Other journal modes keep their own syncs,
    // since there is no write-ahead log to sync afterwards.
    const bool deferred = kCanSyncFiles && connection &&
                          connection->scalar(QStringLiteral("PRAGMA journal_mode"))
                                  .toString()
                                  .compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    if (!deferred) {
        body();
        return;
    }
    // Taken before the body, which may destroy this object; no member may be touched until it has
    // been checked.
    const QPointer<CommandWrites> self(this);
    {
        const SyncSettingScope scope(connection);
        body();
    }
    if (!self) {
        return;  // the command ended the screen that handled it (the device wipe)
    }
    // Counted after the body's commits, so a sync started from now on covers this command.
    ++m_run;
    const QString logPath = connection->path() + QStringLiteral("-wal");
    // Another database has another log, whose folder entry needs a sync of its own.
    if (logPath != m_logPath) {
        m_logPath = logPath;
        m_folderPath = QFileInfo(connection->path()).absolutePath();
        m_folderSynced = false;
    }
    if (!m_syncRunning) {
        startSync();
    }
}

void CommandWrites::startSync() {
    m_syncRunning = true;
    // Fixed before the sync begins. If commands 4 and 5 commit while the sync up to 3 runs,
    // syncDone(3) finds m_run at 5 and one more sync covers both.
    const quint64 upTo = m_run;
    const QString folder = m_folderSynced ? QString() : m_folderPath;
    const QPointer<CommandWrites> self(this);
    // The task works on copies, because this object may be destroyed during the sync.
    QThreadPool::globalInstance()->start([sync = m_sync, log = m_logPath, folder, upTo, self] {
        const bool ok = sync(log) && (folder.isEmpty() || sync(folder));
        // The application object outlives every screen; `self` is only read on its thread.
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) {
            return;  // the process is ending
        }
        QMetaObject::invokeMethod(
            application,
            [self, upTo, ok] {
                if (self) {
                    ErrorGuard::run("command writes stored", [&] { self->syncDone(upTo, ok); });
                }
            },
            Qt::QueuedConnection);
    });
}

void CommandWrites::syncDone(quint64 upTo, bool ok) {
    m_syncRunning = false;
    if (!ok) {
        // Tried again with the next command.
        qCWarning(lcStore).noquote()
            << "syncing the database log" << m_logPath << "failed; remote commands since"
            << m_synced << "are not yet on the disk";
        return;
    }
    m_folderSynced = true;
    if (upTo > m_synced) {
        m_synced = upTo;
        qCDebug(lcMqtt) << "remote commands stored on the disk:" << m_synced;
    }
    if (m_run > m_synced) {
        startSync();
    }
}

}  // namespace talvo
