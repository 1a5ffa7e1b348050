#include "core/store/wal_checkpointer.h"

#include <QCoreApplication>
#include <exception>
#include <utility>

#include "core/runtime/logging.h"
#include "core/runtime/worker.h"
#include "core/store/sqlite_connection.h"

namespace talvo {

WalCheckpointer::WalCheckpointer(QString path) : m_path(std::move(path)) {}

WalCheckpointer::~WalCheckpointer() = default;

void WalCheckpointer::committed(int logPages) {
    if (logPages < kCheckpointPages || m_state->asked.exchange(true)) {
        return;
    }
    if (QCoreApplication::instance() == nullptr) {
        run(m_path, *m_state);
        return;
    }
    if (!m_worker) {
        m_worker = std::make_unique<Worker>(QStringLiteral("database checkpoint"));
    }
    m_worker->post([path = m_path, state = m_state] { run(path, *state); });
}

void WalCheckpointer::run(const QString& path, State& state) {
    // Commits from now on may ask again: pages they add may be past what this one copies.
    state.asked = false;
    try {
        const auto db = SqliteConnection::open(path, SqliteConnection::Access::ReadWrite);
        // A new connection learns that the file is in WAL mode from its first read; until then a
        // checkpoint does nothing.
        db->scalar(QStringLiteral("PRAGMA user_version"));
        db->checkpoint();
    } catch (const std::exception& error) {
        qCWarning(lcStore) << "database checkpoint failed:" << error.what();
    }
}

}  // namespace talvo
