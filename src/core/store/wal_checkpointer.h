#pragma once

#include <QString>
#include <atomic>
#include <memory>

namespace talvo {

class Worker;

// Copies a database's write-ahead log back into the database file on a thread of its own, through
// a connection of its own, so that the thread that commits never waits for it. SQLite would do it
// inside the commit that brings the log to 1000 pages: after a large rewrite that commit writes
// and syncs megabytes on the main thread.
//
// committed() is called on the committing thread; the checkpoint itself runs on the worker. Until
// an application object exists (there is no event loop to run the worker), it checkpoints on the
// committing thread, as SQLite would.
class WalCheckpointer {
  public:
    // SQLite's own threshold.
    static constexpr int kCheckpointPages = 1000;

    explicit WalCheckpointer(QString path);
    ~WalCheckpointer();  // waits for a checkpoint under way
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // A commit left `logPages` pages in the log: from kCheckpointPages on, a checkpoint is asked
    // for, unless one is asked for already and has not begun.
    void committed(int logPages);

  private:
    struct State {
        std::atomic<bool> asked{false};
    };
    static void run(const QString& path, State& state);

    QString m_path;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::unique_ptr<Worker> m_worker;  // made for the first checkpoint
};

}  // namespace talvo
