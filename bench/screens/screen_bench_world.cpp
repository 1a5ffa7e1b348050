/*
 * Builds the setting in which a player is measured on a real X screen, runs that player and reads
 * its costs from /proc. A benchmark first puts images and videos into the world's files folder,
 * then starts the world with schedules built from the item helpers, and last launches the player
 * against its configuration and data folder. The player can be a child process or this process,
 * and both take the same environment. The CPU and memory readers need only a pid, such as the one
 * the child reports.
 */
#include "screen_bench_world.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "support/process_group.h"
#include "support/qt_test_app.h"

namespace talvo::bench {
namespace {
constexpr char kIdentity[] = "0b7e5c1a-9d2f-4e3a-8b6c-1f2e3d4c5b6a";
constexpr char kDeviceId[] = "dev-bench";
}  // namespace

qint64 wallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("?");
    }
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// A channel is high above 150 and low below 110. Values from 110 to 150 are neither, so a
// washed-out colour falls through to "other" instead of a wrong name. For example (200, 40, 60) is
// "red", while (200, 130, 60) is "other", and so is white, as no case takes three high channels.
std::string colourName(int r, int g, int b) {
    const auto high = [](int v) { return v > 150; };
    const auto low = [](int v) { return v < 110; };
    if (high(r) && low(g) && low(b))
        return "red";
    if (low(r) && high(g) && low(b))
        return "green";
    if (low(r) && low(g) && high(b))
        return "blue";
    if (high(r) && high(g) && low(b))
        return "yellow";
    if (high(r) && low(g) && high(b))
        return "magenta";
    if (low(r) && high(g) && high(b))
        return "cyan";
    // Stricter than low: (100, 100, 100) is low on each channel, yet it is a grey and gives
    // "other".
    if (r < 30 && g < 30 && b < 30)
        return "black";
    return "other";
}

// m_world takes the path of m_dir, so m_dir has to stay declared before it in the class: members
// are initialised in declaration order.
ScreenBenchWorld::ScreenBenchWorld()
    : m_world({kIdentity, kDeviceId, "bench-access", "bench-refresh", "bench-writer", "bench-Pa55"},
              m_dir.path()) {
    QDir().mkpath(filesDir());
}

// Stops the backend while the temporary folder still exists; m_dir is destroyed after this body
// and removes it.
ScreenBenchWorld::~ScreenBenchWorld() {
    stop();
}

void ScreenBenchWorld::stop() {
    if (m_started) {
        // Cleared first, so a later call, such as the destructor's after an explicit stop, does
        // nothing.
        m_started = false;
        m_backend.stop();
    }
}

bool ScreenBenchWorld::addImage(const QString& name, const QColor& colour, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(QDir(filesDir()).filePath(name));
}

// The colour goes into ffmpeg's own colour source, so it must be a name or value that ffmpeg
// knows. At 25 frames a second, 4 seconds give 100 frames. An existing file of that name is
// overwritten (-y).
bool ScreenBenchWorld::addVideo(const QString& name, const QString& colour, int seconds) {
    return test::runCommand(
               QStringLiteral("ffmpeg"),
               {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("color=c=%1:s=640x360:r=25:d=%2").arg(colour).arg(seconds),
                QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), QStringLiteral("-an"),
                QDir(filesDir()).filePath(name)}) == 0;
}

// The grid entry and the partition are tied together by the id "only", so both must change
// together.
Json ScreenBenchWorld::fullScreenSchedule(const std::string& id, const Json& items,
                                          const std::string& start, const std::string& end) {
    return Json{{"id", id},
                {"start", start},
                {"end", end},
                {"grid", Json::array({Json{{"partition_id", "only"},
                                           {"grid_column_start", 1},
                                           {"grid_column_end", 13},
                                           {"grid_row_start", 1},
                                           {"grid_row_end", 13}}})},
                {"partitions", Json::array({Json{{"id", "only"}, {"items", items}}})}};
}

Json ScreenBenchWorld::imageItem(const std::string& id, const std::string& file, int seconds) {
    return Json{{"id", id},
                {"file", file},
                {"duration", seconds},
                {"content_action", "stretch"},
                {"orientation", "landscape"}};
}

Json ScreenBenchWorld::videoItem(const std::string& id, const std::string& file, int seconds) {
    return Json{{"id", id},
                {"file", file},
                {"duration", seconds},
                {"volume", 0},
                {"content_action", "stretch"},
                {"orientation", "landscape"}};
}

bool ScreenBenchWorld::start(const Json& schedules) {
    // Written before the world starts, because the options below name it as the probe file.
    addImage(QStringLiteral("probe.png"), Qt::white, 8, 8);
    test::ActivatedPlayerWorld::Options options;
    options.probeFile = "probe.png";
    QString error;
    // Set before the attempt, so that stop() also reaches the backend when the start fails
    // halfway.
    m_started = true;
    if (!m_world.start(m_backend, schedules, options, &error)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return false;
    }
    return true;
}

// Holds only the overrides, not a whole environment: a caller lays them over the one that is
// already there.
QProcessEnvironment ScreenBenchWorld::playerEnvironment() const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_MEDIA_BACKEND"), QStringLiteral("ffmpeg"));
    // No sound server: the player plays its videos silent, as on a box without a sound device.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    env.insert(QStringLiteral("PULSE_SERVER"),
               QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("no-sound")));
    return env;
}

void ScreenBenchWorld::applyPlayerEnvironment() const {
    const QProcessEnvironment env = playerEnvironment();
    for (const QString& key : env.keys()) {
        qputenv(key.toLocal8Bit().constData(), env.value(key).toLocal8Bit());
    }
}

PlayerChild::~PlayerChild() {
    stop();
}

QString PlayerChild::playerBinary() {
    return QStringLiteral(TALVO_BINARY_DIR "/src/app/talvo-player");
}

// Ends an earlier child first, so one object runs at most one player. The environment, channel
// mode and output handler are set before the launch, since QProcess applies the first two when it
// starts the program. True means only that the process started, within 10 seconds; waitForOutput()
// tells how far it has come.
bool PlayerChild::start(const ScreenBenchWorld& world) {
    stop();
    m_process = std::make_unique<QProcess>();
    test::bindToThisProcess(*m_process);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inserted over the system environment, so these values win where both have the same key.
    env.insert(world.playerEnvironment());
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(m_process.get(), &QProcess::readyRead, m_process.get(),
                     [this] { m_output += QString::fromLocal8Bit(m_process->readAll()); });
    m_process->start(playerBinary(), {QStringLiteral("--config"), world.configFile(),
                                      QStringLiteral("--data-dir"), world.dataDir()});
    return m_process->waitForStarted(10000);
}

bool PlayerChild::waitForOutput(const QString& text, int timeoutMs) {
    // The wait also ends when the child exits, which saves the rest of the timeout. The text is
    // then looked up again, so a child that printed it and quit still counts as a success.
    test::waitFor([&] { return m_output.contains(text) || !running(); }, timeoutMs);
    return m_output.contains(text);
}

void PlayerChild::stop() {
    if (!running()) {
        return;
    }
    // Read before the process ends, because QProcess gives 0 as the pid of a process that is not
    // running.
    const qint64 leader = pid();
    m_process->terminate();
    // Asks politely first and allows 15 seconds for an orderly exit, then kills and waits up to 30
    // seconds more.
    if (!m_process->waitForFinished(15000)) {
        m_process->kill();
        m_process->waitForFinished(30000);
    }
    test::killProcessGroup(leader);  // and the web engine's helpers it started
}

qint64 PlayerChild::pid() const {
    return m_process ? m_process->processId() : 0;
}

bool PlayerChild::running() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

// The counter grows over the life of the process, so a benchmark takes the difference of two
// readings: 300 and later 450 mean 150 ticks used in between.
qint64 cpuTicks(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray stat = file.readAll();
    // The command name may hold spaces: the fields count from the last ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() < 13) {
        return -1;
    }
    return fields[11].toLongLong() + fields[12].toLongLong();
}

MemoryUse memoryUse(qint64 pid) {
    MemoryUse use;
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return use;
    }
    QTextStream in(&file);
    // Ends on a null line, which marks the end of the input; a merely empty line is not null and
    // is skipped as too short.
    for (QString line = in.readLine(); !line.isNull(); line = in.readLine()) {
        const QStringList parts = line.simplified().split(QLatin1Char(' '));
        if (parts.size() < 2) {
            continue;
        }
        // Compares the whole key, so related lines such as "Pss_Anon:" do not overwrite the total.
        if (parts[0] == QLatin1String("Pss:")) {
            use.pssKiB = parts[1].toLongLong();
        } else if (parts[0] == QLatin1String("Rss:")) {
            use.rssKiB = parts[1].toLongLong();
        } else if (parts[0] == QLatin1String("Private_Clean:") ||
                   parts[0] == QLatin1String("Private_Dirty:")) {
            // Sums two lines, with the starting -1 raised to 0 first: 100 clean and 250 dirty give
            // 100, then 350. With neither line present it stays -1, unknown.
            use.privateKiB = std::max<qint64>(use.privateKiB, 0) + parts[1].toLongLong();
        }
    }
    return use;
}

}  // namespace talvo::bench
