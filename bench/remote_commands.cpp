// Remote commands under load: 200 mixed commands (cancel a schedule, delete content, update
// content) published within one second by a separate client through a real mosquitto broker over
// TLS, handled by the controller's broker session against the real database. Prints how many
// were handled and whether in order, the longest time the main thread was blocked (a 1 ms
// heartbeat's longest gap beyond its interval), the longest handling of a single command (wall and
// thread CPU time, to tell the player's own work from time the shared machine took away), the
// load average, and the command-to-handled latency (median, 99th percentile, maximum).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_UI=OFF
//         -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_remote_commands -j2
//   build-bench/bench/bench_remote_commands [--commands 200] [--spread-ms 1000] [--disk-load 1]
//
// --disk-load 1 keeps the disk busy during the run, as other programs of a shared or loaded machine
// do: a separate process writes 64 MiB and syncs them, over and over, next to the database.
//
// Needs `mosquitto`, `mosquitto_pub`, `mosquitto_passwd` and `openssl` on the PATH.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/playback/content_display_view_model.h"
#include "core/remote/mqtt_service.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"
#include "core/telemetry/activity_logger.h"
#include "silent_screen.h"

// Handed to both posix_spawnp calls, so that dd and mosquitto_pub run with this process's
// environment. POSIX leaves the declaration to the program.
extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

[[noreturn]] void die(const QString& why) {
    out() << "error: " << why << Qt::endl;
    std::exit(1);
}

// Runs a set-up tool to its end and stops the benchmark if it cannot start, takes over a minute or
// returns non-zero. The working directory matters: the openssl calls name their files relative to
// it.
void run(const QString& program, const QStringList& args, const QString& dir) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
        die(program + " failed: " + QString::fromLocal8Bit(process.readAll()));
    }
}

// mosquitto gives up root for an unprivileged user when it is started as root, so others must be
// able to read its files. The execute bits are there for the folder, which cannot be entered
// without them.
void readable(const QString& path) {
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                    QFile::ReadOther | QFile::ExeOwner | QFile::ExeGroup |
                                    QFile::ExeOther);
}

// Port 0 lets the system choose. The server closes on return, which leaves the number for
// mosquitto to bind.
int freePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        die(QStringLiteral("no free port"));
    }
    return server.serverPort();
}

// Counts the activities that the commands log, with the time each arrived.
class TimedLogger final : public talvo::ActivityLogger {
  public:
    void elasticLogFunction(const Json&) override {}
    // types and at grow together: entry i of both belongs to the i-th activity logged. The main
    // loop counts entries in types to know when all commands are handled. A document without
    // activityType is kept as an empty string, so it still counts but fails the order check.
    void elasticLogActivity(const QList<Json>& documents) override {
        for (const auto& document : documents) {
            types.push_back(document.value("activityType", ""));
            at.push_back(SteadyClock::now());
        }
    }
    std::vector<std::string> types;
    std::vector<SteadyClock::time_point> at;
};

// CPU time of the calling thread only, so both readings of a difference must be taken on the same
// thread. 2 s and 5 ns give 2,000,000,005.
qint64 threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    // Keeps the first three fields: "0.50 0.40 0.30 1/200 1234" becomes "0.50 0.40 0.30".
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Times the handling of each command on the main thread: from the start of the queued call that
// hands a message on (the session's meta-call events) to the end of the handlers connected to it
// (stop() is connected last). Wall time includes the time the thread was preempted; CPU time
// does not, nor the time spent waiting on the disk.
class HandlingTimer final : public QObject {
  public:
    // Sees each event sent to the session before the session does. Every meta-call restarts the
    // clock, so one that brings no message is simply overwritten by the next. Returning false lets
    // the event through; true would swallow the message.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) {
            m_wall.start();
            m_cpuStartNs = threadCpuNs();
        }
        return false;
    }
    // The timer is invalid until the first meta-call has been seen, and then there is no start to
    // measure from. The clock is not reset here, so two messages from one meta-call are both
    // measured from its start.
    void stop() {
        if (!m_wall.isValid()) {
            return;
        }
        longestWallNs = std::max(longestWallNs, m_wall.nsecsElapsed());
        longestCpuNs = std::max(longestCpuNs, threadCpuNs() - m_cpuStartNs);
    }
    qint64 longestWallNs = 0;
    qint64 longestCpuNs = 0;

  private:
    QElapsedTimer m_wall;
    qint64 m_cpuStartNs = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

// Sets up broker, database and controller in that order, since each needs the one before, then
// starts the disk load and the publisher and turns the event loop until the commands are handled.
// Returns 0 when all took effect in order, 2 when not, and 1 through die() when the set-up fails.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int commands = 200;
    int spreadMs = 1000;
    bool diskLoad = false;
    const QStringList args = app.arguments();
    // Options come in pairs. Unknown names and a last name without a value are ignored, and text
    // that is no number reads as 0, which the check below refuses for --commands.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--commands")) {
            commands = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--spread-ms")) {
            spreadMs = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--disk-load")) {
            diskLoad = args[i + 1].toInt() != 0;
        }
    }
    // commands is a divisor in the writer's schedule, so it must not be 0. A spread of 0 is
    // allowed and sends everything at once.
    if (commands <= 0 || spreadMs < 0) {
        die(QStringLiteral(
            "usage: bench_remote_commands [--commands N] [--spread-ms MS] [--disk-load 0|1]"));
    }

    QTemporaryDir dir;
    // QTemporaryDir makes a folder that only its owner can enter.
    readable(dir.path());
    const QString d = dir.path();
    // A CA and a broker certificate for localhost, made for this run.
    run(QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
         "-days", "2", "-subj", "/CN=talvo-bench-ca"},
        d);
    run(QStringLiteral("openssl"),
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
         "-subj", "/CN=localhost"},
        d);
    {
        // The inner block closes the file, and so flushes it, before openssl reads it. The name
        // matters because the clients connect to "localhost" and check it against the certificate.
        QFile ext(d + "/ext.cnf");
        if (!ext.open(QIODevice::WriteOnly) ||
            ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n") < 0) {
            die(QStringLiteral("cannot write ext.cnf"));
        }
    }
    run(QStringLiteral("openssl"),
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf"},
        d);
    const QString user = QStringLiteral("bench");
    const QString password = QStringLiteral("bench-pass-1");
    {
        // Only creates an empty file: mosquitto_passwd with -b alone adds to a password file that
        // must already exist.
        QFile passwd(d + "/passwd");
        if (!passwd.open(QIODevice::WriteOnly)) {
            die(QStringLiteral("cannot write passwd"));
        }
    }
    run(QStringLiteral("mosquitto_passwd"), {"-b", d + "/passwd", user, password}, d);
    for (const char* name : {"ca.crt", "server.crt", "server.key", "passwd"}) {
        readable(d + "/" + QLatin1String(name));
    }

    const int port = freePort();
    {
        QFile config(d + "/mosquitto.conf");
        if (!config.open(QIODevice::WriteOnly)) {
            die(QStringLiteral("cannot write mosquitto.conf"));
        }
        // per_listener_settings has to stand before the security options it governs. The first
        // arg() fills %1 with the port, the second puts the folder into each %2.
        config.write(QStringLiteral("per_listener_settings true\npersistence false\n"
                                    "listener %1 127.0.0.1\ncafile %2/ca.crt\n"
                                    "certfile %2/server.crt\nkeyfile %2/server.key\n"
                                    "allow_anonymous false\npassword_file %2/passwd\n")
                         .arg(port)
                         .arg(d)
                         .toUtf8());
    }
    readable(d + "/mosquitto.conf");
    QProcess broker;
    broker.setStandardOutputFile(QProcess::nullDevice());
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(QStringLiteral("mosquitto"), {"-c", d + "/mosquitto.conf"});
    if (!broker.waitForStarted(5000)) {
        die(QStringLiteral("mosquitto did not start"));
    }
    bool up = false;
    // A started process does not yet mean an open port, so a plain TCP connection is tried up to
    // 50 times. Each try waits at most 200 ms and then pauses 100 ms, about 15 s in all.
    for (int i = 0; i < 50 && !up; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        up = socket.waitForConnected(200);
        if (!up) {
            QThread::msleep(100);
        }
    }
    if (!up) {
        die(QStringLiteral("mosquitto does not accept connections"));
    }

    // The player's state: one schedule and one content item per command.
    talvo::Paths::setDataDir(d + "/data");
    talvo::CacheHelper::init(d + "/data/settings.json");
    const QString deviceId = QStringLiteral("bench-device");
    // The same id serves as the MQTT client id and forms the topic the publisher sends to,
    // device/bench-device. It is stored before the controller starts.
    talvo::CacheHelper::setString(QStringLiteral("id"), deviceId);
    talvo::AppConfig::create({});
    talvo::LocalDataBase db;
    db.initializeDatabase();
    // One transaction for all rows, so that the set-up does not pay for a commit per insert.
    db.transaction([&] {
        for (int i = 0; i < commands; ++i) {
            talvo::ScheduleLocalDbModel row;
            // Row i gets schedule s-i and content c-i, and command i names only the row with its
            // own number. No command depends on the effect of another, so each can be checked
            // alone afterwards.
            row.scheduleId = QStringLiteral("s-%1").arg(i);
            row.scheduleName = row.scheduleId;
            row.scheduleTimeStamp = QStringLiteral("ts-%1").arg(i);
            // Far in the future, so that no schedule plays during the run. The check of the
            // deletions below relies on it.
            row.startDateUTC = QStringLiteral("2035-01-01T00:00:00.000Z");
            row.endDateUTC = QStringLiteral("2035-01-01T01:00:00.000Z");
            row.timeDifferenceInSec = QStringLiteral("3656");
            row.contentLength = QStringLiteral("1");
            row.dynamicLayout = QStringLiteral("[]");
            db.insertSchedules(row);
            talvo::ContentModel content;
            content.contentId = QStringLiteral("c-%1").arg(i);
            content.scheduleId = row.scheduleId;
            content.scheduleTimeStamp = row.scheduleTimeStamp;
            content.partitionId = QStringLiteral("p-%1").arg(i);
            content.fileFormat = QStringLiteral("WEBURL");
            content.fileType = QStringLiteral("url");
            content.url = QStringLiteral("https://example.org/%1").arg(i);
            content.duration = QStringLiteral("10");
            db.insertContent(content);
        }
    });

    talvo::QtTimerFactory timers;
    talvo::SystemClock clock;
    talvo::FetchLocalScheduleIsolateManager runner(clock, timers);
    TimedLogger logger;
    const talvo::ScreenOperations screen = silentScreen();
    talvo::ContentDisplayServices services;
    services.runner = &runner;
    services.activityLogger = &logger;
    talvo::MqttService::Settings mqtt;
    mqtt.host = QStringLiteral("localhost");
    mqtt.port = port;
    mqtt.clientId = deviceId;
    mqtt.userName = user;
    mqtt.password = password;
    mqtt.caFile = d + "/ca.crt";
    services.start.mqtt = mqtt;
    // The start steps are replaced: the internet check succeeds at once and the others do nothing,
    // so their work does not run on the main thread among the commands being measured.
    services.start.steps.checkInternet = [](std::function<void(bool)> done) { done(true); };
    services.start.steps.startConnectivityListener = [] {};
    services.start.steps.sendDeviceReport = [] {};
    services.start.steps.startStorageReport = [] {};
    services.start.steps.startScheduleFetch = [] {};
    talvo::ContentDisplayViewModel controller(screen, services);
    controller.fetchLocalSchedule();
    controller.initFunction();
    // Read once, so initFunction() must have made the session by now. If it is null, the loop
    // below waits its 20 s and ends the run with an error.
    auto* session = dynamic_cast<talvo::MqttService*>(controller.mqttService);
    QElapsedTimer waited;
    waited.start();
    while (session == nullptr || !session->isConnected()) {
        if (waited.elapsed() > 20'000) {
            die(QStringLiteral("the player did not connect to the broker"));
        }
        // The connection makes progress on this thread's event loop; sleeping here instead would
        // hold it up.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Let the first selection of the runner settle.
    while (!runner.isSettled()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    // The disk load: dd runs one after another, each by its own PID.
    std::atomic<bool> stopLoad{false};
    // Written by the loader thread and read by the main thread, which uses it at the end to stop
    // the dd then running. 0 means that none has been started.
    std::atomic<pid_t> loadPid{0};
    std::thread loader;
    if (diskLoad) {
        const std::string target = "of=" + (d + "/load.bin").toStdString();
        // target is captured by value because argvDd points into it for as long as the thread
        // runs. fdatasync makes each dd flush its data before it ends, and every run writes the
        // same file again, so the space used stays near 64 MiB.
        loader = std::thread([&stopLoad, &loadPid, target] {
            std::vector<const char*> argvDd{"dd",       "if=/dev/zero",   target.c_str(), "bs=1M",
                                            "count=64", "conv=fdatasync", "status=none",  nullptr};
            while (!stopLoad) {
                pid_t pid = 0;
                if (posix_spawnp(&pid, "dd", nullptr, nullptr,
                                 const_cast<char* const*>(argvDd.data()), environ) != 0) {
                    return;
                }
                loadPid = pid;
                // Waiting keeps one dd at a time and collects each ended child, so that no zombies
                // pile up.
                int ddStatus = 0;
                ::waitpid(pid, &ddStatus, 0);
            }
        });
        // Gives the load a second to build up before anything is measured.
        QThread::msleep(1000);
    }

    HandlingTimer handling;
    // Installed only after the connection is up and the runner has settled, so that start-up work
    // does not count as the handling of a command.
    session->installEventFilter(&handling);
    // Qt calls directly connected slots in the order of connection, so this has to come after the
    // controller's own handlers. Connected earlier, it would stop the clock before their work is
    // done.
    QObject::connect(session, &talvo::MqttService::messageReceived,
                     [&handling](const QString&, const QByteArray&) { handling.stop(); });
    const QString loadBefore = loadAverage();

    // The commands, one JSON line each, and the activity each one logs.
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    // The three kinds take turns, which gives 67 cancellations, 67 deletions and 66 updates for
    // 200 commands. expected gets one entry per command in the same order and is later compared
    // with what the logger saw.
    for (int i = 0; i < commands; ++i) {
        Json command;
        switch (i % 3) {
            case 0:
                command["type"] = "cancelSchedule";
                command["schedule_id"] = "s-" + std::to_string(i);
                expected.emplace_back("Schedule Cancelled");
                break;
            case 1:
                command["type"] = "deleteContent";
                command["content_id"] = "c-" + std::to_string(i);
                expected.emplace_back("Content Deleted");
                break;
            default:
                command["type"] = "updateContent";
                command["content_id"] = "c-" + std::to_string(i);
                command["file_type"] = "url";
                command["url"] = "https://example.org/updated-" + std::to_string(i);
                command["duration"] = 15;
                expected.emplace_back("Content Updated");
                break;
        }
        // mosquitto_pub -l sends one message per line. dump() without an indent puts the object on
        // one line and escapes line breaks inside strings, so the newline added here is the only
        // one.
        lines.push_back(command.dump() + "\n");
    }

    // The publisher: mosquitto_pub reading one message per line from a pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        die(QStringLiteral("pipe failed"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end becomes the child's standard input. The child's copy of the write end must be
    // closed, or mosquitto_pub would never see the end of its input and waitpid() below would
    // hang.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    // These strings own the text that argvPub points to, so they must stay alive until the process
    // has been spawned.
    const std::string portText = std::to_string(port);
    const std::string topic = "device/" + deviceId.toStdString();
    const std::string caFile = (d + "/ca.crt").toStdString();
    const std::string userText = user.toStdString();
    const std::string passwordText = password.toStdString();
    std::vector<const char*> argvPub{
        "mosquitto_pub", "-h", "localhost",      "-p", portText.c_str(),     "-V", "5", "--cafile",
        caFile.c_str(),  "-u", userText.c_str(), "-P", passwordText.c_str(), "-q", "1", "-t",
        topic.c_str(),   "-l", nullptr};
    pid_t publisher = 0;
    if (posix_spawnp(&publisher, "mosquitto_pub", &actions, nullptr,
                     const_cast<char* const*>(argvPub.data()), environ) != 0) {
        die(QStringLiteral("cannot start mosquitto_pub"));
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    // mosquitto_pub connects before it reads its first line.
    QThread::msleep(500);

    // Given its full size at once, so the writer thread fills it by index without moving it. The
    // main thread reads it only after joining the writer.
    std::vector<SteadyClock::time_point> sentAt(static_cast<std::size_t>(commands));
    std::thread writer([&] {
        const auto start = SteadyClock::now();
        for (int i = 0; i < commands; ++i) {
            // Due times count from the common start, not from the previous send, so delays do not
            // add up. With 200 commands in 1000 ms, command 50 is due at 250,000 µs and the last
            // at 995,000. The 64-bit cast keeps the product from overflowing an int.
            const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(spreadMs) *
                                                               1000 * i / commands);
            std::this_thread::sleep_until(due);
            const std::string& line = lines[static_cast<std::size_t>(i)];
            // Taken before the write, so the latency includes the pipe, mosquitto_pub and the
            // broker as well as the player.
            sentAt[static_cast<std::size_t>(i)] = SteadyClock::now();
            if (::write(pipeFds[1], line.data(), line.size()) !=
                static_cast<ssize_t>(line.size())) {
                std::fprintf(stderr, "write to mosquitto_pub failed\n");
                break;
            }
        }
        ::close(pipeFds[1]);
    });

    // The heartbeat: the longest gap between its ticks, beyond its interval, is the longest
    // time the main thread was blocked.
    QElapsedTimer heartbeat;
    heartbeat.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = heartbeat.nsecsElapsed();
        // 0 stands for no tick yet, so the time before the first tick is not taken for a gap.
        if (lastTick != 0) {
            longestGap = std::max(longestGap, now - lastTick);
        }
        lastTick = now;
    });
    tick.start();
    waited.restart();
    // Session, handlers and heartbeat all run inside processEvents() on this thread, so a slow
    // handler delays the tick and shows as a gap. After 60 s the loop gives up, and the report
    // covers what has arrived.
    while (logger.types.size() < static_cast<std::size_t>(commands) && waited.elapsed() < 60'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    tick.stop();
    writer.join();
    int status = 0;
    ::waitpid(publisher, &status, 0);

    // More activities than commands may arrive, since QoS 1 allows a message to be delivered
    // twice. The smaller count keeps the index into sentAt in range.
    const std::size_t handled = std::min(logger.types.size(), expected.size());
    const bool inOrder = logger.types.size() == expected.size() && logger.types == expected;
    // What the database says: every cancelled schedule, deleted and updated item.
    int effects = 0;
    int byKind[3] = {0, 0, 0};
    const auto rows = db.retrieveSchedules();
    for (int i = 0; i < commands; ++i) {
        const QString id = QString::number(i);
        bool done = false;
        if (i % 3 == 0) {
            // A cancelled schedule keeps its row with a flag set, so a missing row counts as a
            // failure here.
            done = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
                return row.scheduleId == "s-" + id && row.isCancelled;
            });
        } else if (i % 3 == 1) {
            // An item is deleted only from the schedule on screen; none plays here, so the
            // command is handled (logged) and the rows stay.
            done = true;
        } else {
            // The address differs from the one inserted at the start, so a match shows that the
            // update reached the database. Emptiness is tested first because first() needs an
            // element.
            const auto content = db.singleContent("c-" + id);
            done = !content.isEmpty() && content.first().url == "https://example.org/updated-" + id;
        }
        effects += done ? 1 : 0;
        byKind[i % 3] += done ? 1 : 0;
    }
    std::vector<double> latencies;
    // Pairs the i-th activity with the i-th command sent, so the latencies are true per command
    // only when the order held.
    for (std::size_t i = 0; i < handled; ++i) {
        latencies.push_back(
            std::chrono::duration<double, std::milli>(logger.at[i] - sentAt[i]).count());
    }
    // A gap of 3.4 ms between ticks means 2.4 ms beyond the 1 ms interval. Ticks can also come
    // slightly early, so the result is kept from going below 0.
    const double longestBlockMs = std::max<double>(0, static_cast<double>(longestGap) / 1e6 - 1.0);

    out() << "commands published: " << commands << " within " << spreadMs << " ms" << Qt::endl;
    out() << "handled: " << logger.types.size() << ", in order: " << (inOrder ? "yes" : "no")
          << ", effects in the database: cancelled " << byKind[0] << ", updated " << byKind[2]
          << " (deletions reach only the schedule on screen; none plays here)" << Qt::endl;
    // One activity has no span and would make the divisor 0. For 200 activities over 995 ms the
    // result is 995 / 199 = 5.0 ms a command.
    if (logger.at.size() > 1) {
        const double span =
            std::chrono::duration<double, std::milli>(logger.at.back() - logger.at.front()).count();
        out() << "handling: " << QString::number(span, 'f', 0) << " ms from the first to the last, "
              << QString::number(span / static_cast<double>(logger.at.size() - 1), 'f', 1)
              << " ms a command" << Qt::endl;
    }
    out() << "longest main-thread block (no 1 ms timer tick): "
          << QString::number(longestBlockMs, 'f', 1) << " ms" << Qt::endl;
    out() << "longest handling of one command: "
          << QString::number(static_cast<double>(handling.longestWallNs) / 1e6, 'f', 1)
          << " ms wall, "
          << QString::number(static_cast<double>(handling.longestCpuNs) / 1e6, 'f', 1) << " ms CPU"
          << Qt::endl;
    // The second reading is taken while the disk load still runs, since the loader is stopped only
    // below.
    out() << "load average (1, 5, 15 min): " << loadBefore << " before, " << loadAverage()
          << " after" << Qt::endl;
    out() << "latency (ms): median " << QString::number(percentile(latencies, 0.5), 'f', 1)
          << ", p99 " << QString::number(percentile(latencies, 0.99), 'f', 1) << ", max "
          << QString::number(percentile(latencies, 1.0), 'f', 1) << Qt::endl;

    if (loader.joinable()) {
        // The flag goes up before the signal; the other way round, the loader could start another
        // dd after the kill and join() would wait for that one too.
        stopLoad = true;
        // The test for 0 matters: kill() with pid 0 signals the whole process group, this program
        // included.
        if (const pid_t pid = loadPid; pid != 0) {
            ::kill(pid, SIGTERM);
        }
        loader.join();
    }
    out() << "disk load: " << (diskLoad ? "on" : "off") << Qt::endl;
    broker.terminate();
    broker.waitForFinished(5000);
    talvo::CacheHelper::close();
    // Deletions were counted as done above, so effects reaches commands when every cancellation
    // and update is found in the database.
    return inOrder && effects == commands ? 0 : 2;
}
