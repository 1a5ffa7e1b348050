/*
 * Decodes command messages for the player and drives the matching RemoteOperations calls. Bytes go
 * through handlePayload, which checks the encoding, to handleMessage, which parses the JSON, picks
 * a command from the raw text and dispatches it. Parsing helpers either throw or return an empty
 * result: a throw ends the message in handleMessage's catch, while an empty result lets the
 * command choose a fallback or stop early. State kept between messages is limited to the pending
 * re-layout timer, which updateSchedule arms and cancelRelayout drops.
 */
#include "core/remote/remote_command_handler.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QStringDecoder>
#include <array>
#include <utility>

#include "core/model/schedule_model.h"
#include "core/remote/remote_operations.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

namespace talvo {

namespace {

using Json = nlohmann::ordered_json;
using Command = RemoteCommandHandler::Command;

// In the order in which they are tested: the first one found decides.
const std::array<std::pair<const char*, Command>, 8> kCommandWords{{
    {"updateSchedule", Command::UpdateSchedule},
    {"cancelSchedule", Command::CancelSchedule},
    {"updateContent", Command::UpdateContent},
    {"deleteContent", Command::DeleteContent},
    {"SpecialSchedule", Command::SpecialSchedule},
    {"Snapshot", Command::Snapshot},
    {"deviceDelete", Command::DeviceDelete},
    {"CreateSchedule", Command::CreateSchedule},
}};

// Removed wherever it occurs, not only at the start, so the same characters inside a JSON string
// value vanish too.
const QString kDataPrefix = QStringLiteral("data: ");

// A text field: "" when absent or null. A value of another type is a malformed payload.
QString textField(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    // For a number, object or other non-string, get throws; during a command that exception
    // reaches the catch in handleMessage and skips the remaining steps.
    return QString::fromStdString(it->get<std::string>());
}

// A value turned into text; an absent value gives "null".
QString anyAsText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return QStringLiteral("null");
    }
    // A string is taken without its JSON quotes and other values as their JSON text: "a7" gives
    // a7, 7 gives 7, and an explicit null gives the text null, the same as an absent key.
    return it->is_string() ? QString::fromStdString(it->get<std::string>())
                           : QString::fromStdString(it->dump());
}

// An absent or null list counts as empty, but any other non-array throws. The callers read the
// whole list before they call an operation, so a throw here leaves the timetable and the screen
// untouched.
QList<ScheduleModel> schedulesOf(const Json& payload) {
    QList<ScheduleModel> schedules;
    const auto it = payload.find("schedules");
    if (it == payload.end() || it->is_null()) {
        return schedules;
    }
    if (!it->is_array()) {
        throw std::runtime_error("\"schedules\" is not a list");
    }
    for (const auto& entry : *it) {
        schedules.append(ScheduleModel::fromJson(entry));
    }
    return schedules;
}

// Never throws for a wrong type, unlike textField: absent, non-string and unparsable values all
// come back as nothing, which lets createScheduleRow refuse the entry.
std::optional<QDateTime> isoDateTime(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        return std::nullopt;
    }
    const QDateTime value =
        QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Keeps references to both arguments, so they must outlive the handler.
RemoteCommandHandler::RemoteCommandHandler(RemoteOperations& operations, TimerFactory& timers,
                                           QObject* parent)
    : QObject(parent), m_operations(operations), m_timers(timers) {}

RemoteCommandHandler::~RemoteCommandHandler() = default;

QString RemoteCommandHandler::topicFor(const QString& deviceId) {
    return QStringLiteral("device/") + deviceId;
}

// The match is case-sensitive and covers keys and values alike. Table order decides, not position
// in the text: a message with "CreateSchedule" first and "Snapshot" later gives Snapshot, because
// that word stands earlier in the table. Adding or moving a word can therefore change how existing
// messages are read.
Command RemoteCommandHandler::recognise(const QString& text) {
    for (const auto& [word, command] : kCommandWords) {
        if (text.contains(QLatin1String(word))) {
            return command;
        }
    }
    return Command::None;
}

Command RemoteCommandHandler::handlePayload(const QByteArray& payload) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so hasError means something only after
    // this line. Stateless makes a sequence cut off at the end of the payload count as an error
    // instead of being held for a next call.
    const QString text = decoder.decode(payload);
    if (decoder.hasError()) {
        qCWarning(lcMqtt) << "command message is not UTF-8; dropped";
        return Command::None;
    }
    return handleMessage(text);
}

Command RemoteCommandHandler::handleMessage(const QString& text) {
    QString body = text;
    body.remove(kDataPrefix);
    // With exceptions switched off, a syntax error yields a discarded value, which is not an
    // object; the single test below therefore covers both broken JSON and a valid array or scalar.
    const Json payload = Json::parse(body.toStdString(), nullptr, false);
    if (!payload.is_object()) {
        qCWarning(lcMqtt) << "command message is not a JSON object; dropped";
        return Command::None;
    }
    const Command command = recognise(text);
    try {
        switch (command) {
            case Command::None:
                break;
            case Command::UpdateSchedule:
                updateSchedule(payload);
                break;
            case Command::CancelSchedule:
                // The id is read before the operation is called, so one of the wrong type cancels
                // nothing and logs nothing. An absent id is passed on as an empty string.
                m_operations.cancelSchedule(textField(payload, "schedule_id"));
                m_operations.logActivity(QStringLiteral("Schedule Cancelled"));
                break;
            case Command::UpdateContent:
                m_operations.updateContent(payload);
                m_operations.logActivity(QStringLiteral("Content Updated"));
                break;
            case Command::DeleteContent:
                m_operations.deleteContent(textField(payload, "content_id"));
                m_operations.logActivity(QStringLiteral("Content Deleted"));
                break;
            case Command::SpecialSchedule:
                specialSchedule(payload);
                break;
            case Command::Snapshot:
                snapshot(payload);
                break;
            case Command::DeviceDelete:
                m_operations.onErrorTokenRefresh();
                break;
            case Command::CreateSchedule:
                createSchedule(payload);
                break;
        }
    } catch (const std::exception& error) {
        // A field of the wrong type ends this message here; what was done stays done.
        qCWarning(lcMqtt) << "command message not handled to its end:" << error.what();
    }
    // Tells which command was recognised, not that it succeeded: the value is the same after an
    // exception or an early return inside the command.
    return command;
}

void RemoteCommandHandler::updateSchedule(const Json& payload) {
    const QList<ScheduleModel> schedules = schedulesOf(payload);
    if (schedules.isEmpty()) {
        return;
    }
    // Only a schedule that is on screen now is laid out again, and only while it still is (its
    // end cancels the re-layout); a finished or cancelled one must not come back. Otherwise the
    // screen stays idle until the runner starts the due schedule.
    const bool onScreen = m_operations.isScheduleOnScreen();
    // Must come before scheduleCollectionFunction below, which stores only what has been kept by
    // then. The on-screen state is likewise read before finishSchedule, which may change it.
    m_operations.mergeCollectedSchedules(schedules);
    m_operations.finishSchedule();
    if (onScreen) {
        // Armed after finishSchedule, so that a cancelRelayout caused by that call cannot drop the
        // new timer. A second update within the second replaces the timer, leaving one re-layout
        // pending. The handler owns the timer, which is why the callback can use this.
        m_relayoutTimer = m_timers.singleShot(std::chrono::seconds(1), [this] {
            if (m_operations.isScheduleOnScreen()) {
                m_operations.startContentCycle(QStringLiteral("viewModel"));
            }
        });
    }
    m_operations.scheduleCollectionFunction();
    m_operations.logActivity(QStringLiteral("Schedule Updated"));
}

void RemoteCommandHandler::cancelRelayout() {
    // Letting go of the timer is what cancels it; with none pending this does nothing.
    m_relayoutTimer.reset();
}

// Leaves the current screen alone, and unlike updateSchedule goes on with an empty list, since
// scheduleCollectionFunction also makes the runner choose again when nothing was kept.
void RemoteCommandHandler::specialSchedule(const Json& payload) {
    const QList<ScheduleModel> schedules = schedulesOf(payload);
    if (!schedules.isEmpty()) {
        m_operations.mergeCollectedSchedules(schedules);
    }
    m_operations.scheduleCollectionFunction();
    m_operations.logActivity(QStringLiteral("Special Schedule Updated"));
}

void RemoteCommandHandler::snapshot(const Json& payload) {
    const auto it = payload.find("Snapshot");
    // Falls back to an empty object, so a snapshot is still taken when the details are missing;
    // both ids are then the text "null".
    const Json request = it != payload.end() && it->is_object() ? *it : Json::object();
    const QString requestId = anyAsText(request, "request_id");
    const QString device = anyAsText(request, "device");
    RemoteOperations* operations = &m_operations;
    QPointer<RemoteCommandHandler> self(this);
    // The result may arrive after handleMessage has returned, beyond the reach of its catch, hence
    // the separate ErrorGuard. The operations pointer is used only while the handler still exists,
    // so a late result after its destruction is ignored.
    m_operations.takeScreenShot([self, operations, requestId, device](const QString& path) {
        if (!self) {
            return;
        }
        ErrorGuard::run("snapshot upload", [&] {
            operations->fetchSnapShotNetworkCall(path, requestId, device);
            operations->logActivity(QStringLiteral("Snapshot Received"));
        });
    });
}

void RemoteCommandHandler::createSchedule(const Json& payload) {
    const auto it = payload.find("schedules");
    if (it == payload.end() || !it->is_array() || it->empty()) {
        return;
    }
    // Only the first entry is stored; further ones in the list are ignored.
    const std::optional<ScheduleLocalDbModel> row = createScheduleRow(it->front());
    if (!row) {
        qCWarning(lcMqtt) << "create command without a valid start and end; nothing stored";
        return;
    }
    // The row is written synchronously before the fetch starts. A database failure throws, so no
    // fetch follows it.
    m_operations.insertSchedules(*row);
    m_operations.fetchScheduleIsolate();
}

std::optional<ScheduleLocalDbModel> RemoteCommandHandler::createScheduleRow(const Json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto start = isoDateTime(entry, "start_date_utc");
    const auto end = isoDateTime(entry, "end_date_utc");
    if (!start || !end) {
        return std::nullopt;
    }
    ScheduleLocalDbModel row;
    row.scheduleId = textField(entry, "schedule_id");
    row.scheduleName = textField(entry, "schedule_name");
    row.scheduleTimeStamp = textField(entry, "timestamp");
    row.startDateUTC = textField(entry, "start_date_utc");
    row.endDateUTC = textField(entry, "end_date_utc");
    // Whole seconds as text, with the fraction cut: from 10:00:00.000 to 10:01:30.900 is 90900 ms,
    // giving "90". An end before the start is not refused and gives a negative number.
    row.timeDifferenceInSec = QString::number(start->msecsTo(*end) / 1000);
    const auto cancelled = entry.find("is_cancelled");
    if (cancelled != entry.end() && cancelled->is_object()) {
        const auto status = cancelled->find("status");
        // Expects the nested form {"is_cancelled": {"status": true}}. A status that is missing or
        // not a boolean gives false; when is_cancelled itself is not an object, the row keeps its
        // default.
        row.isCancelled = status != cancelled->end() && status->is_boolean() && status->get<bool>();
    }
    const auto special = entry.find("special");
    row.isSpecial = special != entry.end() && special->is_boolean() && special->get<bool>();
    const auto contents = entry.find("contentListDetails");
    // The number of listed contents as text: three entries give "3", and an absent or non-array
    // value gives "0".
    row.contentLength =
        QString::number(contents != entry.end() && contents->is_array() ? contents->size() : 0);
    const auto layout = entry.find("grid_layout");
    // Kept as JSON text with the keys in the order received, because the payload is an
    // ordered_json; absent or null becomes an empty list.
    row.dynamicLayout = layout != entry.end() && !layout->is_null()
                            ? QString::fromStdString(layout->dump())
                            : QStringLiteral("[]");
    row.syncType = textField(entry, "sync_type");
    row.parentId = textField(entry, "parent_id");
    return row;
}

}  // namespace talvo
