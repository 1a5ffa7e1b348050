// Bytes written to the disk by the activity keep while the search cluster cannot be reached:
// a keep filled to its bound, then one hour of new documents (each dropping the oldest), in
// virtual time. The writes themselves are real (the settings file, or the keep's database, in
// the folder given), so the figure is what the same hour writes on a device; only the waiting
// between documents is skipped. The measure is write_bytes of /proc/self/io, counted when pages
// are dirtied, around the hour.
//
//   bench_activity_keep_writes --dir DIR [--fill 20000] [--per-hour 1440]
//
// DIR must lie on a disk (not tmpfs). 1440 documents an hour: two partitions whose items change
// every 10 s, each item logging its start and its end. Uses only what every version of the
// activity log offers (an offline log made with a clock and timers), so it measures any of them.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/settings/cache_helper.h"
#include "core/startup/paths.h"
#include "core/telemetry/activity_log.h"
#include "core/telemetry/log_document.h"

namespace {

class VirtualClock final : public talvo::Clock {
  public:
    QDateTime now() const override {
        return QDateTime::fromMSecsSinceEpoch(1'790'000'000'000 + ms);
    }
    std::int64_t monotonicMs() const override { return ms; }
    std::int64_t ms = 0;
};

// One-shot and periodic timers that fire when advance() passes their time.
class VirtualTimers final : public talvo::TimerFactory {
  public:
    explicit VirtualTimers(VirtualClock& clock) : m_clock(clock) {}

    talvo::TimerPtr singleShot(std::chrono::milliseconds delay,
                               std::function<void()> action) override {
        return add(delay, std::move(action), 0);
    }
    talvo::TimerPtr periodic(std::chrono::milliseconds interval,
                             std::function<void()> action) override {
        return add(interval, std::move(action), interval.count());
    }

    void advanceTo(std::int64_t ms) {
        while (!m_due.empty() && m_due.begin()->first.first <= ms) {
            auto node = m_due.extract(m_due.begin());
            m_clock.ms = node.key().first;
            auto entry = node.mapped();
            if (entry->period > 0) {
                m_due[{m_clock.ms + entry->period, m_sequence++}] = entry;
            } else {
                entry->active = false;
            }
            if (entry->alive) {
                entry->action();
            }
        }
        m_clock.ms = ms;
    }

  private:
    struct Entry {
        std::function<void()> action;
        std::int64_t period;
        bool alive = true;
        bool active = true;
    };
    class Handle final : public talvo::Timer {
      public:
        explicit Handle(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
        ~Handle() override { cancel(); }
        void cancel() override { m_entry->alive = false; }
        bool isActive() const override { return m_entry->alive && m_entry->active; }

      private:
        std::shared_ptr<Entry> m_entry;
    };
    talvo::TimerPtr add(std::chrono::milliseconds delay, std::function<void()> action,
                        std::int64_t period) {
        auto entry = std::make_shared<Entry>(Entry{std::move(action), period});
        m_due[{m_clock.ms + delay.count(), m_sequence++}] = entry;
        return std::make_unique<Handle>(entry);
    }

    VirtualClock& m_clock;
    std::uint64_t m_sequence = 0;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> m_due;
};

long long writeBytes() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:")) {
            return line.mid(12).trimmed().toLongLong();
        }
    }
    return -1;
}

// A playback document as the partitions log them (about 400 bytes).
nlohmann::ordered_json playDocument(int n, const talvo::Clock& clock) {
    auto d = talvo::LogDocument::playerScreen(
        n % 2 == 0 ? QStringLiteral("Play Started") : QStringLiteral("Play Finished"),
        QStringLiteral("6650a1f0c2b3d4e5f6a7b8c9"), QStringLiteral("6650a1f0c2b3d4e5f6a7b8ca"),
        clock);
    d["scheduleId"] = "6650a1f0c2b3d4e5f6a7b8cb";
    d["scheduleName"] = "Lobby screens, December campaign";
    d["contentId"] = "6650a1f0c2b3d4e5f6a7b8" + std::to_string(100 + n % 900);
    d["contentName"] = "winter-offers-" + std::to_string(n % 40) + "-1920x1080.jpg";
    return d;
}

int option(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype dirAt = args.indexOf(QStringLiteral("--dir"));
    if (dirAt < 0 || dirAt + 1 >= args.size()) {
        std::fprintf(stderr,
                     "usage: bench_activity_keep_writes --dir DIR [--fill N] [--per-hour N]\n");
        return 2;
    }
    const int fill = option(args, QStringLiteral("--fill"), 20000);
    const int perHour = option(args, QStringLiteral("--per-hour"), 1440);
    QDir(args[dirAt + 1]).removeRecursively();
    talvo::Paths::setDataDir(args[dirAt + 1]);
    talvo::CacheHelper::init();

    VirtualClock clock;
    VirtualTimers timers(clock);
    talvo::ActivityLog log(
        {QStringLiteral("https://127.0.0.1:9"), QStringLiteral("u"), QStringLiteral("p")},
        {&clock, &timers, [] { return false; }});
    for (int i = 0; i < fill; ++i) {
        log.elasticLogFunction(playDocument(i, clock));
        if (i % 100 == 99) {
            timers.advanceTo(clock.ms + 10'000);
            app.processEvents();
        }
    }
    timers.advanceTo(clock.ms + 60'000);
    app.processEvents();
    talvo::CacheHelper::flush();

    const long long before = writeBytes();
    const std::int64_t start = clock.ms;
    const std::int64_t step = 3'600'000 / perHour;
    for (int i = 0; i < perHour; ++i) {
        timers.advanceTo(start + (i + 1) * step);
        log.elasticLogFunction(playDocument(fill + i, clock));
        app.processEvents();  // the settings store writes on the next turn of the event loop
    }
    timers.advanceTo(start + 3'600'000);
    app.processEvents();
    talvo::CacheHelper::flush();
    const long long after = writeBytes();
    std::printf(
        "keep of %d documents, %d new documents in one hour offline: %.1f MB written "
        "(%lld bytes)\n",
        fill, perHour, static_cast<double>(after - before) / 1e6, after - before);
    return 0;
}
