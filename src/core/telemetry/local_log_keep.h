#pragma once

#include <QList>
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>

#include "core/runtime/timer_factory.h"

namespace talvo {

// The activity-log documents that could not be sent, in memory and in the settings key
// "storedLogs" (one JSON array text), oldest first.
//
// - What an earlier run kept is read when the keep is made, so a new run adds to it.
// - A document handed out for re-sending stays kept (and stored) until its send is confirmed, and
//   goes back to waiting when the send fails: neither a restart nor a failed re-send loses it.
// - The keep is bounded; beyond `maxDocuments` the oldest are dropped and counted.
// - Writes are batched: the stored copy is rewritten once `writeBatch` changes are pending or
//   `writeDelay` after the first pending change, whichever comes first, and on flush().
//
// Main thread only (it uses the settings store).
class LocalLogKeep {
  public:
    struct Options {
        std::size_t maxDocuments = 20000;
        std::chrono::milliseconds writeDelay{std::chrono::seconds(10)};
        std::size_t writeBatch = 100;
    };
    struct Entry {
        std::uint64_t key = 0;
        nlohmann::ordered_json document;
    };

    explicit LocalLogKeep(TimerFactory& timers);
    LocalLogKeep(TimerFactory& timers, Options options);
    ~LocalLogKeep();  // flushes
    LocalLogKeep(const LocalLogKeep&) = delete;
    LocalLogKeep& operator=(const LocalLogKeep&) = delete;

    void add(const nlohmann::ordered_json& document);
    // The documents not yet handed out, oldest first; they are marked as being re-sent.
    QList<Entry> takeForResend();
    // The re-send of `key` was confirmed: the document leaves the keep.
    void sent(std::uint64_t key);
    // The re-send of `key` failed: the document waits for the next re-send, in its old place.
    void failed(std::uint64_t key);

    std::size_t size() const { return m_entries.size(); }
    std::size_t waitingCount() const;
    // Documents dropped because the keep was full, since it was made.
    std::uint64_t droppedCount() const { return m_dropped; }
    // Writes the stored copy now when changes are pending.
    void flush();

  private:
    struct Slot {
        std::uint64_t key;
        nlohmann::ordered_json document;
        bool inFlight;
    };
    void load();
    void changed();
    void write();

    TimerFactory& m_timers;
    Options m_options;
    std::deque<Slot> m_entries;
    std::uint64_t m_nextKey = 1;
    std::uint64_t m_dropped = 0;
    std::size_t m_pendingChanges = 0;
    TimerPtr m_writeTimer;
};

}  // namespace talvo
