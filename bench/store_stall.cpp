// How long the store holds up the main thread over a large timetable (10,000 schedule rows and a
// content row for each, by default):
// - start: a runner that has just been made is started, as the controller does once the
//   partition screen is up, until its first schedule message has been delivered;
// - selection: the started runner selects again, as after every ingestion and every schedule end,
//   until its answer has been applied;
// - writes: the same rows written again in transactions of 200 rows each, as ingestion and remote
//   commands write; WAL checkpoints that run on the thread that commits show up as the slowest
//   commits.
// For the start and the selection it prints, over several runs, the longest time the main thread
// was blocked (a 1 ms heartbeat's longest gap beyond its interval) and the main thread's CPU time;
// for the writes, which block the committing thread throughout, the median and the slowest
// transaction. It also prints what opening the database file costs (done once by the start-up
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
    double longestMs = 0;
    double cpuMs = 0;
};

Stall measure(const std::function<void()>& begin, const std::function<bool()>& until) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last - 1'000'000);
        last = now;
    });
    heartbeat.start();
    // Let the heartbeat settle before the work begins.
    while (clock.elapsed() < 20) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    longest = 0;
    const qint64 cpuStart = threadCpuNs();
    begin();  // on the main thread, between two beats
    while (!until()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (clock.elapsed() > 60'000) {
            std::fprintf(stderr, "error: the runner did not finish within a minute\n");
            std::exit(1);
        }
    }
    // One more beat, so that a stall at the very end is seen too.
    const qint64 beats = clock.nsecsElapsed();
    while (clock.nsecsElapsed() - beats < 5'000'000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return {static_cast<double>(std::max<qint64>(longest, 0)) / 1e6,
            static_cast<double>(threadCpuNs() - cpuStart) / 1e6};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void print(const char* what, const std::vector<Stall>& runs) {
    std::vector<double> longest;
    std::vector<double> cpu;
    for (const Stall& run : runs) {
        longest.push_back(run.longestMs);
        cpu.push_back(run.cpuMs);
    }
    std::printf(
        "%-10s longest main-thread stall: median %6.1f ms, worst %6.1f ms;"
        " main-thread CPU: median %6.1f ms\n",
        what, median(longest), largest(longest), median(cpu));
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
    for (int run = 0; run < runs; ++run) {
        // As at start-up: the file is opened first (every handle of the last run is gone).
        QElapsedTimer took;
        took.start();
        auto db = std::make_unique<talvo::LocalDataBase>();
        db->initializeDatabase();
        openMs.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);

        talvo::FetchLocalScheduleIsolateManager runner(clock, timers);
        int started = 0;
        QObject::connect(&runner, &talvo::FetchLocalScheduleIsolateManager::responses, &runner,
                         [&](const QString& message) {
                             if (message.startsWith(u'{')) {
                                 ++started;
                             }
                         });
        starts.push_back(measure(
            [&] {
                runner.setRunnerStarted();
                runner.addSchedule();
            },
            [&] { return started > 0 && runner.isSettled(); }));
        selections.push_back(
            measure([&] { runner.addSchedule(); }, [&] { return runner.isSettled(); }));
    }
    std::printf("open       opening the database file: median %6.1f ms, worst %6.1f ms\n",
                median(openMs), largest(openMs));
    print("start", starts);
    print("selection", selections);

    // A write transaction blocks the thread that commits for as long as it takes.
    std::vector<double> commitMs;
    for (int run = 0; run < runs; ++run) {
        talvo::LocalDataBase db;
        db.initializeDatabase();
        writeAll(db, 200, &commitMs);
    }
    std::printf("writes     transactions of 200+200 rows: median %6.1f ms, slowest %6.1f ms\n",
                median(commitMs), largest(commitMs));
    return 0;
}
