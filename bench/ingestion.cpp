// Ingestion of a large collection into the database file: 1,000 schedules x 4 partitions x 10
// items, the whole rewrite in one transaction. Items are web pages, YouTube videos, clock widgets,
// HTML templates and images whose files are already on disk, so every one of the 40,000 rows is
// written (the images after a look at their file).
//
//   cmake -S . -B build-h1-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_UI=OFF
//         -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=ON
//   cmake --build build-h1-bench --target bench_ingestion -j2
//   build-h1-bench/bench/bench_ingestion

#include <benchmark/benchmark.h>

#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <string>

#include "core/backend/content_folder.h"
#include "core/schedule/schedule_ingestion.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kSchedules = 1000;
constexpr int kPartitions = 4;
constexpr int kItems = 10;
// Both the files written in BM_IngestCollection and the image numbers in makeItem are bounded by
// this count, so each image item names a file that exists. Keep the two on the same constant.
constexpr int kImageFiles = 20;

// Builds one item in the shape the backend sends. index % 5 picks the kind, so the ten items of a
// partition hold two of each of the five kinds.
Json makeItem(int schedule, int partition, int index) {
    // Ids wrap at 500, so they repeat across the collection, also with another kind: schedule 0,
    // partition 0, index 3 and schedule 0, partition 1, index 0 both give content-3, first as a
    // template and then as a web page.
    const std::string id =
        "content-" + std::to_string((schedule * 7 + partition * 3 + index) % 500);
    Json item = {{"_id", id},         {"name", "Item " + id},
                 {"file_size", 16},   {"duration", 10},
                 {"volume", 50},      {"latitude", 52.37},
                 {"longitude", 4.89}, {"transitions", Json::array({"fade"})}};
    switch (index % 5) {
        case 0:
            item["file_type"] = "url";
            item["url"] = "https://example.com/page/" + id;
            break;
        case 1:
            item["file_type"] = "youtube";
            item["url"] = "https://youtube.com/watch?v=" + id;
            break;
        case 2:
            item["file_type"] = "widget";
            item["html_url"] = "https://widgets.example/clock.html";
            break;
        case 3:
            item["file_type"] = "template_html_url";
            item["html_url"] = "https://templates.example/menu.html";
            item["html_style"] = {{"background_color", "#000"}, {"title", "Menu"}};
            item["template_content"] =
                Json::array({{{"_id", "p1"}, {"name", "Tea"}, {"price", 3}},
                             {{"_id", "p2"}, {"name", "Coffee"}, {"price", 4}}});
            break;
        // Reached by index 4 and 9. The image number wraps at kImageFiles: schedule 18, index 4
        // gives 22 % 20 = 2, so the URL names image-2.png, followed by a query that is not part of
        // the name on disk.
        default:
            item["file_type"] = "image/png";
            item["signedUrl"] = "https://cdn.example/media/image-" +
                                std::to_string((schedule + index) % kImageFiles) +
                                ".png?X-Signature=abc";
            break;
    }
    return item;
}

QList<talvo::ScheduleModel> makeCollection() {
    QList<talvo::ScheduleModel> schedules;
    schedules.reserve(kSchedules);
    for (int s = 0; s < kSchedules; ++s) {
        Json partitions = Json::array();
        Json layout = Json::array();
        for (int p = 0; p < kPartitions; ++p) {
            Json items = Json::array();
            for (int i = 0; i < kItems; ++i) {
                items.push_back(makeItem(s, p, i));
            }
            // The same id goes into the content list and the layout, which ties a partition's
            // items to its place on the grid. The four ids are shared by all schedules.
            const std::string partitionId = "partition-" + std::to_string(p);
            partitions.push_back({{"partitionId", partitionId}, {"contentList", items}});
            layout.push_back({{"partition_id", partitionId},
                              {"grid_column_start", 1 + p * 3},
                              {"grid_column_end", 4 + p * 3},
                              {"grid_row_start", 1},
                              {"grid_row_end", 13}});
        }
        // Days run from 1 to 28 and start again (s = 27 gives 28, s = 28 gives 1), so the date
        // stays valid and about 36 schedules share each one-hour window. One digit is padded to
        // keep the ISO form.
        const int day = 1 + s % 28;
        const std::string date =
            std::string("2024-06-") + (day < 10 ? "0" : "") + std::to_string(day);
        schedules.append(
            talvo::ScheduleModel::fromJson({{"schedule_id", "schedule-" + std::to_string(s)},
                                            {"schedule_name", "Schedule " + std::to_string(s)},
                                            {"grid_layout", layout},
                                            {"is_cancelled", {{"status", false}}},
                                            {"contentListDetails", partitions},
                                            {"start_date_utc", date + "T08:00:00.000Z"},
                                            {"end_date_utc", date + "T09:00:00.000Z"},
                                            {"_id", "occurrence-" + std::to_string(s)},
                                            {"special", s % 10 == 0}}));
    }
    return schedules;
}

void BM_IngestCollection(benchmark::State& state) {
    QTemporaryDir dir;
    // The data folder has to be set before ContentFolder and the database are used, so that both
    // work inside the temporary folder.
    talvo::Paths::setDataDir(dir.path());
    talvo::ContentFolder::ensure();
    for (int i = 0; i < kImageFiles; ++i) {
        QFile file(talvo::ContentFolder::localPath(QStringLiteral("image-%1.png").arg(i)));
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the image files");
            return;
        }
        // Sixteen bytes, the same as the file_size that makeItem declares.
        file.write(QByteArray(16, 'x'));
    }
    // Made once, outside the timed loop, so that building the JSON and the models does not count
    // as ingestion.
    const QList<talvo::ScheduleModel> collection = makeCollection();
    talvo::LocalDataBase keepOpen;  // one connection for the whole run, as in the player
    keepOpen.initializeDatabase();
    talvo::ScheduleIngestion ingestion({});
    int rows = 0;
    for (auto _ : state) {
        // Each pass stores the same collection in the same database, so after the first one the
        // rewrite meets rows that are already there.
        const auto result = ingestion.scheduleCollectionFunction(collection, {});
        rows = result.storedRows;
        // An item handed off instead of stored would make the pass cheaper and the rate
        // meaningless, so the run ends with an error rather than a figure.
        if (!result.ok || !result.handedOff.isEmpty()) {
            state.SkipWithError("ingestion did not store every row");
            return;
        }
    }
    state.counters["rows"] = rows;
    // This kind of counter multiplies the value by the number of iterations and divides by the
    // time: 40,000 rows in 10 passes over 5 s would show 80,000 rows/s.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IngestCollection)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
