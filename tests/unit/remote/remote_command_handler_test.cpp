#include "core/remote/remote_command_handler.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <vector>

#include "core/model/json_text.h"
#include "recording_operations.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/qt_test_app.h"

namespace talvo {
namespace {

using Command = RemoteCommandHandler::Command;
using test::FakeClock;
using test::FakeTimers;

using test::RecordingOperations;

struct CommandCase {
    const char* name;
    const char* message;
    Command command;
    QStringList calls;
};

class RemoteCommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RemoteCommandTable, RunsTheOperationsAndLogsTheActivity) {
    test::qtApp();
    FakeClock clock;
    FakeTimers timers(clock);
    RecordingOperations operations;
    RemoteCommandHandler handler(operations, timers);
    EXPECT_EQ(handler.handlePayload(QByteArray(GetParam().message)), GetParam().command);
    timers.advance(std::chrono::seconds(1));
    EXPECT_EQ(operations.calls, GetParam().calls);
}

const char kSchedule[] = R"({"schedule_id":"s1","schedule_name":"A"})";

INSTANTIATE_TEST_SUITE_P(
    Commands, RemoteCommandTable,
    ::testing::Values(
        CommandCase{
            "UpdateSchedule",
            R"({"type":"updateSchedule","schedules":[{"schedule_id":"s1"},{"schedule_id":"s2"}]})",
            Command::UpdateSchedule,
            {"merge s1,s2", "finishSchedule", "ingest", "log Schedule Updated",
             "startContentCycle viewModel"}},
        CommandCase{"UpdateScheduleEmpty",
                    R"({"type":"updateSchedule","schedules":[]})",
                    Command::UpdateSchedule,
                    {}},
        CommandCase{"CancelSchedule",
                    R"({"type":"cancelSchedule","schedule_id":"s1"})",
                    Command::CancelSchedule,
                    {"cancelSchedule s1", "log Schedule Cancelled"}},
        CommandCase{"CancelScheduleWithDataPrefix",
                    R"(data: {"type":"cancelSchedule","schedule_id":"s1"})",
                    Command::CancelSchedule,
                    {"cancelSchedule s1", "log Schedule Cancelled"}},
        CommandCase{"TwoWordsFirstOfTableWins",
                    R"({"type":"updateContent","note":"cancelSchedule","schedule_id":"s9"})",
                    Command::CancelSchedule,
                    {"cancelSchedule s9", "log Schedule Cancelled"}},
        CommandCase{
            "UpdateContent",
            R"({"type":"updateContent","content_id":"c1"})",
            Command::UpdateContent,
            {R"(updateContent {"type":"updateContent","content_id":"c1"})", "log Content Updated"}},
        CommandCase{"DeleteContent",
                    R"({"type":"deleteContent","content_id":"c1"})",
                    Command::DeleteContent,
                    {"deleteContent c1", "log Content Deleted"}},
        CommandCase{"SpecialSchedule",
                    R"({"type":"SpecialSchedule","schedules":[{"schedule_id":"sp"}]})",
                    Command::SpecialSchedule,
                    {"merge sp", "ingest", "log Special Schedule Updated"}},
        CommandCase{"Snapshot",
                    R"({"Snapshot":{"request_id":"r7","device":42}})",
                    Command::Snapshot,
                    {"takeScreenShot", "upload /tmp/shot.png r7 42", "log Snapshot Received"}},
        CommandCase{"SnapshotWithoutFields",
                    R"({"Snapshot":{}})",
                    Command::Snapshot,
                    {"takeScreenShot", "upload /tmp/shot.png null null", "log Snapshot Received"}},
        CommandCase{"DeviceDelete", R"({"type":"deviceDelete"})", Command::DeviceDelete, {"wipe"}},
        CommandCase{
            "CreateSchedule",
            R"({"type":"CreateSchedule","schedules":[{"schedule_id":"n1","start_date_utc":"2024-05-01T08:00:00Z","end_date_utc":"2024-05-01T09:30:00Z"}]})",
            Command::CreateSchedule,
            {"insert n1", "fetch"}},
        CommandCase{"CreateScheduleWithoutDates",
                    R"({"type":"CreateSchedule","schedules":[{"schedule_id":"n1"}]})",
                    Command::CreateSchedule,
                    {}},
        // A word that a top-level key or text value equals decides; a word inside a schedule's
        // name does not.
        CommandCase{
            "CreateScheduleNamedDeviceDelete",
            R"({"type":"CreateSchedule","schedules":[{"schedule_id":"n1","schedule_name":"deviceDelete demo","start_date_utc":"2024-05-01T08:00:00Z","end_date_utc":"2024-05-01T09:30:00Z"}]})",
            Command::CreateSchedule,
            {"insert n1", "fetch"}},
        CommandCase{
            "CreateScheduleNamedSnapshot",
            R"(data: {"schedules":[{"schedule_id":"n2","schedule_name":"Snapshot of the lobby","start_date_utc":"2024-05-01T08:00:00Z","end_date_utc":"2024-05-01T09:30:00Z"}],"type":"CreateSchedule"})",
            Command::CreateSchedule,
            {"insert n2", "fetch"}},
        CommandCase{"TopLevelKeyNamesTheCommand",
                    R"({"deleteContent":true,"content_id":"c1","note":"updateContent soon"})",
                    Command::DeleteContent,
                    {"deleteContent c1", "log Content Deleted"}},
        // No top-level key or value is a command word: the whole text is searched.
        CommandCase{"WordOnlyInsideAValue",
                    R"({"type":"note","text":"please cancelSchedule","schedule_id":"s3"})",
                    Command::CancelSchedule,
                    {"cancelSchedule s3", "log Schedule Cancelled"}},
        CommandCase{"WordOnlyInANestedKey",
                    R"({"op":{"deviceDelete":1}})",
                    Command::DeviceDelete,
                    {"wipe"}},
        CommandCase{"NoCommandWord", R"({"type":"hello"})", Command::None, {}},
        CommandCase{"NotAnObject", R"(cancelSchedule s1)", Command::None, {}},
        CommandCase{"NotUtf8", "{\"type\":\"cancelSchedule\",\"x\":\"\xff\"}", Command::None, {}},
        CommandCase{"WrongFieldType",
                    R"({"type":"cancelSchedule","schedule_id":5})",
                    Command::CancelSchedule,
                    {}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Every message below is over the nesting limit of server pages: each is dropped with one log line
// before any handler reads it (printing or copying such a value used to overflow the stack).
QString nested(int depth, const QString& open, const QString& inner, const QString& close) {
    return open.repeated(depth) + inner + close.repeated(depth);
}

TEST(RemoteCommand, MessagesNestedTooDeepAreDroppedWithOneLogLine) {
    test::qtApp();
    FakeClock clock;
    FakeTimers timers(clock);
    const QStringList messages{
        // The observed crash: a 100 KB screenshot request whose request id is 50,000 lists deep.
        QStringLiteral(R"({"type":"Snapshot","Snapshot":{"request_id":%1,"device":"d"}})")
            .arg(nested(50000, "[", "1", "]")),
        QStringLiteral(R"(data: {"type":"updateSchedule","schedules":[%1]})")
            .arg(nested(50000, R"({"a":)", "{}", "}")),
        QStringLiteral(R"({"type":"updateContent","content_id":"c1","html_style":%1})")
            .arg(nested(kMaxJsonDepth, "[", "", "]")),
    };
    for (const QString& message : messages) {
        RecordingOperations operations;
        RemoteCommandHandler handler(operations, timers);
        Command command = Command::None;
        QStringList lines;
        {
            test::LogCapture log;
            command = handler.handleMessage(message);
            lines = log.lines();
        }
        EXPECT_EQ(command, Command::None);
        EXPECT_TRUE(operations.calls.isEmpty()) << operations.calls.join('|').toStdString();
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("nested deeper"))) << lines[0].toStdString();
    }

    // At the limit a message is still handled.
    RecordingOperations operations;
    RemoteCommandHandler handler(operations, timers);
    EXPECT_EQ(handler.handleMessage(QStringLiteral(R"({"Snapshot":{"request_id":%1,"device":"d"}})")
                                        .arg(nested(kMaxJsonDepth - 2, "[", "7", "]"))),
              Command::Snapshot);
    EXPECT_EQ(operations.calls.size(), 3);
}

TEST(RemoteCommand, UpdateScheduleLaysOutAgainOnlyWhenAScheduleWasOnScreen) {
    test::qtApp();
    FakeClock clock;
    FakeTimers timers(clock);
    RecordingOperations operations;
    operations.onScreen = false;
    RemoteCommandHandler handler(operations, timers);
    handler.handleMessage(QStringLiteral(R"({"type":"updateSchedule","schedules":[%1]})")
                              .arg(QString::fromLatin1(kSchedule)));
    timers.advance(std::chrono::seconds(5));
    EXPECT_FALSE(operations.calls.contains(QStringLiteral("startContentCycle viewModel")))
        << operations.calls.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(operations.calls.contains(QStringLiteral("ingest")));
}

TEST(RemoteCommand, CreateScheduleRowFromTheFirstEntry) {
    const auto entry = nlohmann::ordered_json::parse(R"({
        "schedule_id":"n1","schedule_name":"Lunch","timestamp":"abc",
        "start_date_utc":"2024-05-01T08:00:00Z","end_date_utc":"2024-05-01T09:30:00Z",
        "is_cancelled":{"status":true},"special":true,"sync_type":null,"parent_id":"p"})");
    const auto row = RemoteCommandHandler::createScheduleRow(entry);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->scheduleId, QStringLiteral("n1"));
    EXPECT_EQ(row->scheduleName, QStringLiteral("Lunch"));
    EXPECT_EQ(row->scheduleTimeStamp, QStringLiteral("abc"));
    EXPECT_EQ(row->timeDifferenceInSec, QStringLiteral("5400"));
    EXPECT_EQ(row->contentLength, QStringLiteral("0"));
    EXPECT_EQ(row->dynamicLayout, QStringLiteral("[]"));
    EXPECT_TRUE(row->isCancelled);
    EXPECT_TRUE(row->isSpecial);
    EXPECT_FALSE(row->isResume);
    EXPECT_EQ(row->syncType, QString());
    EXPECT_EQ(row->parentId, QStringLiteral("p"));

    auto withContent = entry;
    withContent["contentListDetails"] = nlohmann::ordered_json::array({1, 2, 3});
    withContent["grid_layout"] = nlohmann::ordered_json::array({{{"w", 1}}});
    withContent["end_date_utc"] = "2024-05-01T07:59:59.500Z";  // end before start: negative
    const auto other = RemoteCommandHandler::createScheduleRow(withContent);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->contentLength, QStringLiteral("3"));
    EXPECT_EQ(other->dynamicLayout, QStringLiteral(R"([{"w":1}])"));
    EXPECT_EQ(other->timeDifferenceInSec, QStringLiteral("0"));  // -0.5 s truncated toward zero
}

}  // namespace
}  // namespace talvo
