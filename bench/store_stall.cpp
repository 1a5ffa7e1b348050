// How long the store holds up the main thread over a large timetable (10,000 schedule rows and a
// content row for each, by default):
// - start: a runner that has just been made is started, as the controller does once the
//   partition screen is up, until its first schedule message has been delivered;
// - selection: the started runner selects again, as after every ingestion and every schedule end,
//   until its answer has been applied;
// - partition: reading one partition's content rows, as each partition does when its schedule
//   starts;
// - writes: the same rows written again in transactions of 200 rows each, as ingestion and remote
//   commands write; WAL checkpoints that run on the thread that commits show up as the slowest
//   commits.
// - idle: nothing asked of the runner for 100 ms, the machine's own noise in the same run.
// For the start and the selection it prints, over several runs, the longest time the main thread
// was blocked (a 1 ms heartbeat's longest gap beyond its interval) and the CPU time the main thread
// used between two beats (less than the gap when the shared machine took the thread away), and
// the CPU time of the runner's longest single step on the main thread; for the writes,
// which block the committing thread throughout, the median, 95th percentile and slowest
// transaction, also with SQLite checkpointing inside the commits, as it does by itself
// ("inline"). It also prints what opening the database file costs (done once by the start-up
// sequence).
//
//   export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
//   cmake --preset ci-core -DTALVO_BUILD_BENCH=ON
//   cmake --build --preset ci-core -j 2 --target bench_store_stall
//   build/ci-core/bench/bench_store_stall [--rows 10000] [--runs 9]

#include <time.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/startup/paths.h"
#include "core/store/content_model.h"
#include "core/store/local_data_base.h"
#include "core/store/schedule_local_db_model.h"
#include "core/store/sqlite_connection.h"

namespace {

qint64 threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString utc(const QDateTime& instant) {
    return instant.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

// `count` rows over a month around now, one in ten special, in no particular order; the last one
// runs now, so selection walks them all and the runner starts it at once.
QList<talvo::ScheduleLocalDbModel> makeRows(int count, const QDateTime& now) {
    QList<talvo::ScheduleLocalDbModel> rows;
    rows.reserve(count);
    const QDateTime monthStart = now.addDays(-15);
    for (int i = 0; i < count; ++i) {
        talvo::ScheduleLocalDbModel row;
        row.scheduleId = QStringLiteral("schedule-%1").arg(i);
        row.scheduleName = QStringLiteral("Schedule %1").arg(i);
        row.scheduleTimeStamp = QStringLiteral("occurrence-%1").arg(i);
        const qint64 minute = (static_cast<qint64>(i) * 7919) % (30 * 24 * 60);
        QDateTime start = monthStart.addSecs(minute * 60);
        if (qAbs(start.secsTo(now)) < 3 * 3600) {
            start = start.addDays(start < now ? -1 : 1);
        }
        row.startDateUTC = utc(start);
        row.endDateUTC = utc(start.addSecs(45 * 60));
        row.timeDifferenceInSec = QString::number(45 * 60 + 56);
        row.isSpecial = i % 10 == 9;
        row.dynamicLayout = QStringLiteral("[{partition_id: p1, grid_column_start: 1}]");
        rows.append(row);
    }
    if (!rows.isEmpty()) {
        rows.last().startDateUTC = utc(now.addSecs(-600));
        rows.last().endDateUTC = utc(now.addSecs(3 * 3600));
    }
    return rows;
}

talvo::ContentModel contentFor(const talvo::ScheduleLocalDbModel& schedule) {
    talvo::ContentModel row;
    row.contentId = QStringLiteral("content-") + schedule.scheduleId;
    row.scheduleId = schedule.scheduleId;
    row.scheduleTimeStamp = schedule.scheduleTimeStamp;
    row.scheduleName = schedule.scheduleName;
    row.partitionId = QStringLiteral("p1");
    row.contentName = QStringLiteral("Poster");
    row.fileName = QStringLiteral("poster-%1.jpg").arg(schedule.scheduleId);
    row.fileLocalPath = QStringLiteral("/data/DigitalSignage/") + row.fileName;
    row.fileFormat = QStringLiteral("IMAGE");
    row.url = QStringLiteral("https://cms.example/media/") + row.fileName;
    row.duration = QStringLiteral("10");
    return row;
}

// The longest gap between the ticks of a 1 ms timer on the main thread, beyond its interval, and
// the main thread's CPU time, while `until` is false.
struct Stall {
    double longestMs = 0;     // the longest gap between two beats, beyond the interval
    double longestCpuMs = 0;  // the most CPU time the main thread used between two beats
    double runnerStepMs = 0;  // the longest single step of the runner on the main thread
};

// Times each step that the runner takes on the main thread: the call that asks it to select, and
// every queued call delivered to it (worker answers, timers' messages).
class RunnerSteps final : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MetaCall) {
            return false;
        }
        time([&] { watched->event(event); });
        return true;
    }
    void time(const std::function<void()>& step) {
        const qint64 cpuStart = threadCpuNs();
        step();
        longestCpuNs = std::max(longestCpuNs, threadCpuNs() - cpuStart);
    }
    qint64 longestCpuNs = 0;
};

Stall measure(RunnerSteps& steps, const std::function<void()>& begin,
              const std::function<bool()>& until) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 lastCpu = threadCpuNs();
    qint64 longest = 0;
    qint64 longestCpu = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        longest = std::max(longest, now - last - 1'000'000);
        longestCpu = std::max(longestCpu, cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    });
    heartbeat.start();
    // Runs the event loop (without spinning) until `done`, checked every millisecond.
    auto runUntil = [](const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer check;
        check.setTimerType(Qt::PreciseTimer);
        check.setInterval(1);
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done()) {
                loop.quit();
            }
        });
        check.start();
        loop.exec();
    };
    // Let the heartbeat settle before the work begins.
    runUntil([&] { return clock.elapsed() >= 20; });
    longest = 0;
    longestCpu = 0;
    steps.longestCpuNs = 0;
    steps.time(begin);  // on the main thread, between two beats
    runUntil([&] {
        if (clock.elapsed() > 60'000) {
            std::fprintf(stderr, "error: the runner did not finish within a minute\n");
            std::exit(1);
        }
        return until();
    });
    // A few more beats, so that a stall at the very end is seen too.
    const qint64 beats = clock.elapsed();
    runUntil([&] { return clock.elapsed() - beats >= 5; });
    return {static_cast<double>(std::max<qint64>(longest, 0)) / 1e6,
            static_cast<double>(longestCpu) / 1e6, static_cast<double>(steps.longestCpuNs) / 1e6};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double percentile95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[(values.size() - 1) * 95 / 100];
}

void print(const char* what, const std::vector<Stall>& runs) {
    std::vector<double> longest;
    std::vector<double> cpu;
    std::vector<double> step;
    for (const Stall& run : runs) {
        longest.push_back(run.longestMs);
        cpu.push_back(run.longestCpuMs);
        step.push_back(run.runnerStepMs);
    }
    std::printf(
        "%-10s longest main-thread stall:           median %6.1f ms, worst %6.1f ms\n"
        "%-10s most main-thread CPU between beats:  median %6.1f ms, worst %6.1f ms\n"
        "%-10s longest runner step (CPU):           median %6.1f ms, worst %6.1f ms\n",
        what, median(longest), largest(longest), "", median(cpu), largest(cpu), "", median(step),
        largest(step));
}

void printCommits(const char* what, const std::vector<double>& commitMs) {
    std::printf(
        "%-10s transactions of 200+200 rows: median %6.1f ms, 95th %6.1f ms, slowest %6.1f"
        " ms\n",
        what, median(commitMs), percentile95(commitMs), largest(commitMs));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rowCount = 10000;
    int runs = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        if (option == "--rows") {
            rowCount = std::atoi(argv[i + 1]);
        } else if (option == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--rows N] [--runs N]\n", argv[0]);
            return 2;
        }
    }

    QTemporaryDir dir;
    talvo::Paths::setDataDir(dir.path());
    const auto rows = makeRows(rowCount, QDateTime::currentDateTime());
    auto writeAll = [&](talvo::LocalDataBase& db, int perTransaction,
                        std::vector<double>* commitMs) {
        for (qsizetype first = 0; first < rows.size(); first += perTransaction) {
            QElapsedTimer took;
            took.start();
            db.transaction([&] {
                const qsizetype end = std::min<qsizetype>(first + perTransaction, rows.size());
                for (qsizetype i = first; i < end; ++i) {
                    db.insertSchedules(rows[i]);
                    db.insertContent(contentFor(rows[i]));
                }
            });
            if (commitMs != nullptr) {
                commitMs->push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
            }
        }
    };
    {
        talvo::LocalDataBase db;
        db.initializeDatabase();
        writeAll(db, rowCount, nullptr);
    }
    std::printf("%d schedule rows and %d content rows, %d runs each\n", rowCount, rowCount, runs);

    talvo::SystemClock clock;
    talvo::QtTimerFactory timers;
    std::vector<double> openMs;
    std::vector<Stall> starts;
    std::vector<Stall> selections;
    std::vector<Stall> idles;
    for (int run = 0; run < runs; ++run) {
        // As at start-up: the file is opened first (every handle of the last run is gone).
        QElapsedTimer took;
        took.start();
        auto db = std::make_unique<talvo::LocalDataBase>();
        db->initializeDatabase();
        openMs.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);

        talvo::FetchLocalScheduleIsolateManager runner(clock, timers);
        RunnerSteps steps;
        runner.installEventFilter(&steps);
        int started = 0;
        QObject::connect(&runner, &talvo::FetchLocalScheduleIsolateManager::responses, &runner,
                         [&](const QString& message) {
                             if (message.startsWith(u'{')) {
                                 ++started;
                             }
                         });
        starts.push_back(measure(
            steps,
            [&] {
                runner.setRunnerStarted();
                runner.addSchedule();
            },
            [&] { return started > 0 && runner.isSettled(); }));
        selections.push_back(measure(
            steps, [&] { runner.addSchedule(); }, [&] { return runner.isSettled(); }));
        // The same heartbeat over 100 ms in which nothing is asked of the runner: what the shared
        // machine alone costs the main thread.
        QElapsedTimer idle;
        idle.start();
        idles.push_back(measure(
            steps, [] {}, [&] { return idle.elapsed() >= 100; }));
    }
    std::printf("open       opening the database file: median %6.1f ms, worst %6.1f ms\n",
                median(openMs), largest(openMs));
    print("idle", idles);
    print("start", starts);
    print("selection", selections);

    // The content rows of one partition, as each partition's content cycle reads them on the main
    // thread when a schedule starts.
    std::vector<double> partitionMs;
    {
        talvo::LocalDataBase db;
        db.initializeDatabase();
        for (int run = 0; run < runs; ++run) {
            const auto& schedule = rows[(static_cast<qsizetype>(run) * 997) % rows.size()];
            QElapsedTimer took;
            took.start();
            const auto content = db.queryContentList(
                schedule.scheduleId, schedule.scheduleTimeStamp, QStringLiteral("p1"));
            partitionMs.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
            if (content.size() != 1) {
                std::fprintf(stderr, "error: the partition has %lld rows instead of 1\n",
                             static_cast<long long>(content.size()));
                return 1;
            }
        }
    }
    std::printf(
        "partition  reading one partition's content rows: median %6.1f ms, worst %6.1f ms\n",
        median(partitionMs), largest(partitionMs));

    // A write transaction blocks the thread that commits for as long as it takes. Side by side,
    // on the same file, as SQLite checkpoints by itself: inside the commit that brings the log to
    // 1000 pages.
    std::vector<double> commitMs;
    std::vector<double> inlineCommitMs;
    for (int run = 0; run < runs; ++run) {
        for (bool inlineCheckpoints : {true, false}) {
            talvo::LocalDataBase db;
            db.initializeDatabase();
            if (inlineCheckpoints) {
                db.connection()->exec(QStringLiteral("PRAGMA wal_autocheckpoint = 1000"));
            }
            writeAll(db, 200, inlineCheckpoints ? &inlineCommitMs : &commitMs);
        }
    }
    printCommits("writes", commitMs);
    printCommits("(inline)", inlineCommitMs);
    return 0;
}
