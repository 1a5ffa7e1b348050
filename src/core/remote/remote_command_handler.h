#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/runtime/timer_factory.h"
#include "core/store/schedule_local_db_model.h"

namespace talvo {

class RemoteOperations;

// Turns the messages of the device's command topic into commands. The command is the first word
// of the table below that the message text contains, wherever it stands; the payload is the text
// with every "data: " removed, and must be one JSON object. Each command starts its operation
// and logs its activity; nothing is answered over the broker.
//
// Main thread only.
class RemoteCommandHandler : public QObject {
    Q_OBJECT

  public:
    enum class Command {
        None,
        UpdateSchedule,
        CancelSchedule,
        UpdateContent,
        DeleteContent,
        SpecialSchedule,
        Snapshot,
        DeviceDelete,
        CreateSchedule,
    };

    RemoteCommandHandler(RemoteOperations& operations, TimerFactory& timers,
                         QObject* parent = nullptr);
    ~RemoteCommandHandler() override;

    // "device/" + the device id.
    static QString topicFor(const QString& deviceId);

    // The command a text asks for (the first word of the table it contains), or None.
    static Command recognise(const QString& text);

    // Handles one received payload: bytes that are not valid UTF-8 are dropped. Returns the
    // command run (None when the message was dropped or ignored).
    Command handlePayload(const QByteArray& payload);
    Command handleMessage(const QString& text);

    // The schedule on screen has ended: the re-layout that an "updateSchedule" arranged for it
    // is dropped, so that it cannot bring the schedule back.
    void cancelRelayout();

    // The schedule row that a create command stores, or nothing when the first entry's start or
    // end is not a date-time.
    static std::optional<ScheduleLocalDbModel> createScheduleRow(
        const nlohmann::ordered_json& entry);

  private:
    void updateSchedule(const nlohmann::ordered_json& payload);
    void specialSchedule(const nlohmann::ordered_json& payload);
    void snapshot(const nlohmann::ordered_json& payload);
    void createSchedule(const nlohmann::ordered_json& payload);

    RemoteOperations& m_operations;
    TimerFactory& m_timers;
    TimerPtr m_relayoutTimer;
};

}  // namespace talvo
