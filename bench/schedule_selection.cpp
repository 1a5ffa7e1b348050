// Choosing the due schedule among the stored rows, as the runner's worker does at every
// re-evaluation; and the same preceded by reading the rows from the database file.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_UI=OFF
//         -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_schedule_selection -j2
//   build-bench/bench/bench_schedule_selection

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QList>
#include <QTemporaryDir>

#include "core/schedule/schedule_selection.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"

namespace {

const QDateTime kNow =
    QDateTime::fromString(QStringLiteral("2024-06-15T12:00:30.250Z"), Qt::ISODateWithMs);

QString utc(const QDateTime& instant) {
    return instant.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

// `count` rows over a month around now, one in ten special, in no particular order; none
// cancelled, so selection walks them all until the running one, which comes last.
QList<talvo::ScheduleLocalDbModel> makeRows(int count) {
    QList<talvo::ScheduleLocalDbModel> rows;
    rows.reserve(count);
    const QDateTime monthStart = kNow.addDays(-15);
    for (int i = 0; i < count; ++i) {
        talvo::ScheduleLocalDbModel row;
        row.scheduleId = QStringLiteral("schedule-%1").arg(i);
        row.scheduleName = QStringLiteral("Schedule %1").arg(i);
        row.scheduleTimeStamp = QStringLiteral("occurrence-%1").arg(i);
        // Spread starts by a multiplicative hash, so list order is not time order; keep every
        // row off "now" except the last one.
        const qint64 minute = (static_cast<qint64>(i) * 7919) % (30 * 24 * 60);
        QDateTime start = monthStart.addSecs(minute * 60);
        if (qAbs(start.secsTo(kNow)) < 3 * 3600) {
            start = start.addDays(start < kNow ? -1 : 1);
        }
        const QDateTime end = start.addSecs(45 * 60);
        row.startDateUTC = utc(start);
        row.endDateUTC = utc(end);
        row.timeDifferenceInSec = QString::number(45 * 60 + 56);
        row.isSpecial = i % 10 == 9;
        row.dynamicLayout = QStringLiteral("[{partition_id: p1, grid_column_start: 1}]");
        rows.append(row);
    }
    if (!rows.isEmpty()) {
        rows.last().startDateUTC = utc(kNow.addSecs(-600));
        rows.last().endDateUTC = utc(kNow.addSecs(1800));
    }
    return rows;
}

void BM_FindCurrentScheduleKey(benchmark::State& state) {
    const auto rows = makeRows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto result = talvo::findCurrentScheduleKey(rows, kNow);
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindCurrentScheduleKey)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// What one re-evaluation costs on the main thread and the worker together: read every row from
// the database file, then select.
void BM_RetrieveAndSelect(benchmark::State& state) {
    QTemporaryDir dir;
    talvo::Paths::setDataDir(dir.path());
    talvo::LocalDataBase db;
    db.initializeDatabase();
    const auto rows = makeRows(static_cast<int>(state.range(0)));
    db.transaction([&] {
        for (const auto& row : rows) {
            db.insertSchedules(row);
        }
    });
    for (auto _ : state) {
        auto stored = db.retrieveSchedules();
        auto result = talvo::findCurrentScheduleKey(stored, kNow);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RetrieveAndSelect)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
