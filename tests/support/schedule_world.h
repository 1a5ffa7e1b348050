#pragma once

#include <QDateTime>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/playback/content_display_view_model.h"
#include "core/remote/message_publisher.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/store/local_data_base.h"
#include "core/store/schedule_local_db_model.h"
#include "core/telemetry/activity_logger.h"
#include "support/fake_clock.h"

namespace talvo::test {

class RecordingPublisher final : public MessagePublisher {
  public:
    struct Published {
        QString topic;
        QString message;
    };
    bool publish(const QString& topic, const QString& message) override {
        published.push_back({topic, message});
        return true;
    }
    std::vector<Published> published;
};

class RecordingActivityLogger final : public ActivityLogger {
  public:
    void elasticLogFunction(const nlohmann::ordered_json& document) override {
        documents.push_back(document);
    }
    std::vector<nlohmann::ordered_json> documents;
};

// A stored schedule row as ingestion writes it: UTC texts with milliseconds and "Z", the play
// length of the span plus the 56-second margin.
ScheduleLocalDbModel scheduleRow(const QString& id, const QDateTime& start, const QDateTime& end,
                                 bool special = false, const QString& occurrence = QString());
QString utcText(const QDateTime& instant);

// The schedule runner and the controller over the real database file in a temporary data folder,
// in virtual time: timers fire in order, and after each one the event loop runs until every
// runner message has been handled and every selection answered.
class ScheduleWorld {
  public:
    struct ScreenEvent {
        enum Kind { Start, Finish, Update } kind;
        QDateTime at;
        QString scheduleId;
        QString scheduleTimeStamp;
        QString payload;  // the layout on a start, the message on an update
    };
    // A schedule on screen from one start to the finish that followed it.
    struct Play {
        QString scheduleId;
        QString scheduleTimeStamp;
        QDateTime start;
        QDateTime end;  // invalid while still on screen
    };

    explicit ScheduleWorld(const QDateTime& start);
    ~ScheduleWorld();

    void store(const ScheduleLocalDbModel& row) const;
    void cancel(const QString& scheduleId) const;
    // The controller's start of local playback.
    void startPlayer();
    // Ends the process (runner and controller) and starts it again on the same database.
    void restartProcess();
    // The player goes back to its start screen and comes back: the controller goes and a new one
    // is made on the same runner (startPlayer() starts it).
    void replaceController();

    // Runs due timers and the event loop until nothing is left to do at this instant.
    void settle();
    // Moves virtual time on, firing timers in order and settling after each.
    void advance(std::chrono::milliseconds by);
    void advanceTo(const QDateTime& instant);

    std::vector<Play> plays() const;
    QString describePlays() const;

    FakeClock clock;
    // Bare timers as QTimer takes them (an int of milliseconds), and the runner's timers on them
    // as the player's own timer factory makes them: a delay beyond 24.8 days runs in steps.
    FakeTimers timers{clock};
    SteppedTimerFactory runnerTimers{timers, clock};
    QTemporaryDir dataDir;
    LocalDataBase db;
    RecordingPublisher publisher;
    RecordingActivityLogger logger;
    std::unique_ptr<FetchLocalScheduleIsolateManager> runner;
    std::unique_ptr<ContentDisplayViewModel> controller;
    std::vector<ScreenEvent> screen;

  private:
    void makeProcess();
    void makeController();
};

}  // namespace talvo::test
