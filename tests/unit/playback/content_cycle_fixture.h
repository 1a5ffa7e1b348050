/*
 * Test bed for running a content cycle in virtual time. Rows go into a database, start() builds a
 * cycle on partition p1, and advancing the fake timers drives it. What it does is then visible in
 * two places: the calls recorded by the view, and the log events with their virtual second.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/playback/content_cycle.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"
#include "support/fake_clock.h"

namespace talvo::test {

using Json = nlohmann::ordered_json;

// Records what the cycle asks of its view.
class RecordingView final : public ContentCycleView {
  public:
    struct Call {
        QString what;  // "idle", "image", "video", "screen", "black", "preload", "clear"
        // Left default for calls that show no item; its showingId is then 0, which lastShown()
        // uses to skip them.
        CycleItem item;
        QString path;
    };

    QSize screen{1920, 1080};
    std::vector<Call> calls;

    QSize screenSize() const override { return screen; }
    void showIdle() override { calls.push_back({QStringLiteral("idle"), {}, {}}); }
    void showImage(const CycleItem& item) override { record(QStringLiteral("image"), item); }
    void showVideo(const CycleItem& item) override { record(QStringLiteral("video"), item); }
    void showScreen(const CycleItem& item) override { record(QStringLiteral("screen"), item); }
    void showBlackBox(const CycleItem& item) override { record(QStringLiteral("black"), item); }
    void preloadImage(const QString& path) override {
        calls.push_back({QStringLiteral("preload"), {}, path});
    }
    void clear() override { calls.push_back({QStringLiteral("clear"), {}, {}}); }

    // The last item shown (any kind).
    const CycleItem& lastShown() const {
        // Goes backwards, so a preload recorded after an image doesn't hide the image. The
        // returned reference points into calls and may dangle once another call is recorded; copy
        // the id or field first.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->item.showingId != 0) {
                return it->item;
            }
        }
        throw std::logic_error("nothing shown");
    }
    QString lastWhat() const { return calls.empty() ? QString() : calls.back().what; }

  private:
    void record(const QString& what, const CycleItem& item) {
        calls.push_back({what, item, item.row.fileLocalPath});
    }
};

struct Row {
    const char* id;
    const char* kind;
    const char* duration;
};

class Cycle : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body.
        ASSERT_TRUE(dir.isValid());
        talvo::Paths::setDataDir(dir.path());
        db.initializeDatabase();
        schedule.scheduleId = QStringLiteral("s1");
        schedule.scheduleTimeStamp = QStringLiteral("2024-06-03 10:00:00");
    }

    // Fills a row from its id: "a" gives the name "a name" and the path /media/a. Schedule id and
    // time stamp come from the schedule member, so the row belongs to the schedule that start()
    // plays.
    ContentModel row(const Row& r, const QString& partition = QStringLiteral("p1")) const {
        ContentModel content;
        content.contentId = QString::fromUtf8(r.id);
        content.contentName = content.contentId + QStringLiteral(" name");
        content.scheduleId = schedule.scheduleId;
        content.scheduleName = QStringLiteral("Morning");
        content.scheduleTimeStamp = schedule.scheduleTimeStamp;
        content.partitionId = partition;
        content.fileFormat = QString::fromUtf8(r.kind);
        content.fileLocalPath = QStringLiteral("/media/") + content.contentId;
        content.duration = QString::fromUtf8(r.duration);
        return content;
    }
    void add(std::initializer_list<Row> rows) {
        for (const Row& r : rows) {
            db.insertContent(row(r));
        }
    }

    // The services of a cycle: virtual time, and a log that records "<seconds> <event> <id>".
    ContentCycleServices services() {
        ContentCycleServices result;
        result.clock = &clock;
        result.timers = &timers;
        result.deviceId = QStringLiteral("device-7");
        result.company = QStringLiteral("acme");
        result.elasticLogActivity = [this](const QList<Json>& documents) {
            // ASSERT leaves this lambda, not the test, which runs on with the entry missing from
            // logs and events.
            ASSERT_EQ(documents.size(), 1);
            const Json& document = documents.front();
            logs.push_back(document);
            events << QStringLiteral("%1 %2 %3")
                          .arg(elapsedSeconds(),
                               QString::fromStdString(document["activityType"].get<std::string>()),
                               QString::fromStdString(document["contentId"].get<std::string>()));
        };
        return result;
    }

    // Rows to be in the first list must be added before this; for later changes the tests send a
    // notice through onUpdateContentList.
    ContentCycle& start() {
        cycle = std::make_unique<ContentCycle>(QStringLiteral("p1"), schedule, view, services());
        cycle->startContentCycle();
        return *cycle;
    }

    QString elapsedSeconds() const {
        // 13500 ms gives "13.5" and 5000 ms gives "5", without trailing zeros.
        return QString::number(static_cast<double>(clock.monotonicMs() - startMs) / 1000.0);
    }

    // For id a and action update this gives update_schedule~a~update~p1~IMAGE. The partition is
    // fixed to the one start() uses.
    QString notice(const char* id, const char* action, const char* kind = "IMAGE") const {
        return QStringLiteral("update_schedule~%1~%2~p1~%3")
            .arg(QString::fromUtf8(id), QString::fromUtf8(action), QString::fromUtf8(kind));
    }

    QTemporaryDir dir;
    talvo::test::FakeClock clock{QDateTime(QDate(2024, 6, 3), QTime(11, 0))};
    talvo::test::FakeTimers timers{clock};
    // Reads clock, so it must be declared after it; members are initialised in declaration order.
    std::int64_t startMs = clock.monotonicMs();
    talvo::LocalDataBase db;
    talvo::SchedulePlayBackModel schedule;
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    // Declared after clock and timers, whose addresses it was given, so it is destroyed before
    // them.
    std::unique_ptr<ContentCycle> cycle;
    std::vector<Json> logs;
    QStringList events;
};

// A readable test name from a case name.
inline std::string caseName(const char* name) {
    QString text = QString::fromUtf8(name);
    // Turns "length zero" into "length_zero". Names that differ just in punctuation would collide,
    // and GoogleTest rejects duplicates.
    text.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
    return text.toStdString();
}

}  // namespace talvo::test
