/*
 * Runs a load test: it starts simulated players at a steady rate, sends them commands, injects
 * faults and measures how they cope. A one-second timer drives the run; each tick starts players,
 * sends due commands, applies due faults and samples the counters that the players update from
 * their own threads. Latencies taken from those counters are matched to the commands that caused
 * them. When the set time is over, the run asks the backend for its request rates, prints a report
 * and emits an exit code. The destructor then has to stop every thread before the shared members
 * go away.
 */
#include "fleet.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/runtime/clock.h"
#include "platform/connectivity_notifier.h"
#include "simulated_player.h"

namespace talvo::fleet {
namespace {

void printLine(const QString& text) {
    // Flushed after each line, so progress shows up at once when stdout is a pipe or a file.
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Resident memory of the process, in MiB.
double residentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // The kernel gives the value in kB: "VmRSS: 20480 kB" is cut to "20480" and returned
            // as 20.
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return 0;
}

// CPU time of the process (all threads), in seconds.
double cpuSeconds() {
    timespec spent{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

}  // namespace

// Sets up the timer but starts nothing; start() does that. The timer is precise because ticks are
// counted as seconds, and a coarse Qt timer may be off by about 5 %.
Fleet::Fleet(FleetOptions options) : m_options(std::move(options)) {
    m_ticker.setInterval(1000);
    m_ticker.setTimerType(Qt::PreciseTimer);
    connect(&m_ticker, &QTimer::timeout, this, &Fleet::tick);
}

Fleet::~Fleet() {
    if (m_broker) {
        m_broker->terminate();
        m_broker->waitForFinished(5000);
    }
    // Every player stops at once, after what its thread has queued (a fleet that fell behind
    // may have much); one that is not done within the time is left to the end of the process.
    for (Player& p : m_players) {
        QMetaObject::invokeMethod(p.player, &SimulatedPlayer::stop, Qt::QueuedConnection);
        p.thread->quit();
    }
    // One deadline is shared by all the waits, so the whole shutdown gets 30 s and not 30 s for
    // each player.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    int left = 0;
    for (Player& p : m_players) {
        // A player is deleted after its thread has ended, since until then the thread may still be
        // running the player's code.
        if (p.thread->wait(deadline)) {
            delete p.player;
        } else {
            ++left;
        }
    }
    if (left > 0) {
        printLine(
            QStringLiteral("%1 players did not stop within 30 s; ending without them").arg(left));
        // _Exit skips destructors, which is the point: destroying a QThread that still runs would
        // abort the process. It need not flush the C streams either, so that is done first.
        std::fflush(nullptr);
        std::_Exit(m_exitCode);
    }
}

void Fleet::start() {
    // Made before any player, because startPlayers hands each one a plain pointer to it.
    m_notifier = makeConnectivityNotifier();
    if (!m_options.brokerCommand.isEmpty()) {
        startBroker();
    }
    m_cpuSecondsAtStart = cpuSeconds();
    m_players.reserve(static_cast<size_t>(m_options.players));
    // Begins with a full second's worth, so players start at once and not at the first tick. The
    // fraction is carried over: at 2.5 a second, 2 start now and 0.5 remains, then the next tick
    // reaches 3.0 and starts 3.
    m_rampDebt = m_options.rampPerSecond;
    startPlayers(static_cast<int>(m_rampDebt));
    m_rampDebt -= static_cast<int>(m_rampDebt);
    m_ticker.start();
}

// Also used after a fault, where the new QProcess replaces the stopped one. A failed start is
// printed and the run goes on.
void Fleet::startBroker() {
    m_broker = std::make_unique<QProcess>();
    // The output is discarded, so it does not mix with the fleet's own lines.
    m_broker->setStandardOutputFile(QProcess::nullDevice());
    m_broker->setStandardErrorFile(QProcess::nullDevice());
    m_broker->start(m_options.brokerCommand.first(), m_options.brokerCommand.mid(1));
    if (!m_broker->waitForStarted(5000)) {
        printLine(QStringLiteral("the broker did not start: ") + m_broker->errorString());
    }
}

// Stops at the configured number of players, so tick() can keep calling it after the ramp is
// complete.
void Fleet::startPlayers(int count) {
    for (int i = 0; i < count && static_cast<int>(m_players.size()) < m_options.players; ++i) {
        SimulatedPlayer::Settings settings;
        settings.dataDir =
            QDir(m_options.root)
                .filePath(QStringLiteral("player-%1").arg(static_cast<int>(m_players.size()) + 1));
        // The config and the notifier are passed as pointers to what this Fleet owns, one more
        // reason why the destructor waits for the threads.
        settings.config = &m_options.config;
        settings.notifier = m_notifier.get();
        settings.downloads = m_options.downloads;
        Player p;
        p.thread = std::make_unique<QThread>();
        p.thread->setObjectName(QStringLiteral("player-%1").arg(m_players.size() + 1));
        // Created without a parent, because moveToThread refuses an object that has one. The Fleet
        // therefore deletes it by hand.
        p.player = new SimulatedPlayer(settings, m_counters);
        p.player->moveToThread(p.thread.get());
        p.thread->start();
        // Queued, so start() runs on the player's own thread and not on this one.
        QMetaObject::invokeMethod(p.player, &SimulatedPlayer::start, Qt::QueuedConnection);
        m_players.push_back(std::move(p));
    }
}

// Sends the request and returns without waiting; a failure is printed when the reply arrives and
// does not end the run.
void Fleet::admin(const QString& path) {
    if (m_options.adminOrigin.isEmpty()) {
        printLine(QStringLiteral("no development backend to ask for ") + path);
        return;
    }
    QNetworkRequest request(QUrl(m_options.adminOrigin + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QByteArray body;
    if (path.startsWith(QLatin1String("/__admin/publish-all"))) {
        // The id uses the number of commands sent so far, so sendCommand has to count before it
        // calls this: the first one is "fleet-1".
        body = QByteArray(R"({"Snapshot":{"request_id":"fleet-)") +
               QByteArray::number(m_commandsSent) + R"(","device":"fleet"}})";
    }
    QNetworkReply* reply = m_network.post(request, body);
    connect(reply, &QNetworkReply::finished, this, [reply, path] {
        // Deleted later because this code runs inside a signal of the reply itself.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Without any HTTP answer the status reads as 0, so a refused connection is printed here
        // too.
        if (status != 200) {
            printLine(QStringLiteral("%1: %2 %3")
                          .arg(path, QString::number(status),
                               QString::fromUtf8(reply->readAll().left(200))));
        }
    });
}

void Fleet::sendCommand() {
    ++m_commandsSent;
    // The same timestamp goes into the round and into the shared counters, because tick() finds
    // the round of a latency by comparing the two. Both are set before the request leaves, so a
    // quick player cannot report against the previous command.
    const int64_t now = systemClock().monotonicMs();
    m_rounds.push_back(Round{m_second, now, 0, 0, m_counters.connected.load()});
    m_counters.commandSentAtMs = now;
    admin(QStringLiteral("/__admin/publish-all"));
}

void Fleet::applyFault(const Fault& fault) {
    if (fault.kind == Fault::Kind::BackendUnavailable) {
        printLine(QStringLiteral("fault: the backend answers 503 for %1 s").arg(fault.forSeconds));
        admin(QStringLiteral("/__admin/unavailable?seconds=%1").arg(fault.forSeconds));
        return;
    }
    if (!m_broker) {
        printLine(QStringLiteral("fault: no broker of the fleet's own to restart (--broker)"));
        return;
    }
    printLine(QStringLiteral("fault: the broker stops for %1 s").arg(fault.forSeconds));
    m_broker->terminate();
    m_broker->waitForFinished(5000);
    // Forgets the result of an earlier restart and its peak, so the report describes the latest
    // restart and the reconnections since then.
    m_brokerBackAt.reset();
    m_allBackAt.reset();
    m_peakAttempts = 0;
    // The fleet is the context object, so the callback is dropped if the fleet is destroyed first.
    // The time down starts counting after the wait above.
    QTimer::singleShot(fault.forSeconds * 1000, this, [this] {
        startBroker();
        m_brokerBackAt = m_second;
        printLine(QStringLiteral("fault: the broker is back"));
    });
}

void Fleet::tick() {
    ++m_second;
    m_rampDebt += m_options.rampPerSecond;
    startPlayers(static_cast<int>(m_rampDebt));
    m_rampDebt -= static_cast<int>(m_rampDebt);
    if (m_options.commandsPerSecond > 0) {
        m_commandDebt += m_options.commandsPerSecond;
        // The rest is carried as in the ramp: at 0.5 a second one command goes out every second
        // tick, and at 2.5 two and three in turn.
        for (; m_commandDebt >= 1; m_commandDebt -= 1) {
            sendCommand();
        }
    }
    for (const Fault& fault : m_options.faults) {
        // m_second grows by one each tick, so the equality test applies a fault once.
        if (fault.atSecond == m_second) {
            applyFault(fault);
        }
    }

    const Second now{m_counters.connectAttempts, m_counters.fetchCycles, m_counters.commandsHandled,
                     m_counters.documentsSent + m_counters.documentsFailed};
    // The counters are running totals, so a second's share is the difference to the previous tick:
    // 120 attempts after 100 gives 20.
    const Second per{now.attempts - m_last.attempts, now.cycles - m_last.cycles,
                     now.commands - m_last.commands, now.documents - m_last.documents};
    m_last = now;
    if (per.attempts > m_peakAttempts) {
        m_peakAttempts = per.attempts;
        m_peakAttemptsSecond = m_second;
    }
    const int activated = m_counters.activated;
    const int connected = m_counters.connected;
    // Looks for recovery after the broker has been started again, and keeps the first second in
    // which it holds.
    if (m_brokerBackAt && !m_allBackAt && connected >= activated) {
        m_allBackAt = m_second;
    }
    for (const FleetCounters::Latency& latency : m_counters.takeLatencies()) {
        // Searched from the newest, so if two commands went out in the same millisecond the later
        // one gets the latency.
        for (auto round = m_rounds.rbegin(); round != m_rounds.rend(); ++round) {
            if (round->sentAtMs == latency.sentAtMs) {
                ++round->handled;
                round->slowestMs = std::max(round->slowestMs, latency.ms);
                break;
            }
        }
        // Counted in the overall figures even when no round matched.
        m_latencies.push_back(latency.ms);
        m_latencyOver2s += latency.ms > 2000 ? 1 : 0;
    }
    // Sampled once a second, so a shorter peak between two ticks does not show.
    m_peakRssMb = std::max(m_peakRssMb, residentMb());
    if (!m_options.quiet) {
        printLine(QStringLiteral("%1 s: players %2 activated %3 connected %4 | per second: "
                                 "connection attempts %5, fetch cycles %6, commands handled %7, "
                                 "documents %8 | errors: broker %9, documents %10")
                      .arg(m_second)
                      .arg(m_counters.started.load())
                      .arg(activated)
                      .arg(connected)
                      .arg(per.attempts)
                      .arg(per.cycles)
                      .arg(per.commands)
                      .arg(per.documents)
                      .arg(m_counters.brokerFailures.load())
                      .arg(m_counters.documentsFailed.load()));
    }
    if (m_options.seconds > 0 && m_second >= m_options.seconds) {
        finish();
    }
}

void Fleet::finish() {
    // Has to come before the wait below: its event loop would otherwise deliver further ticks, and
    // these would call finish() again.
    m_ticker.stop();
    // The backend's own count of what the fleet asked of it.
    nlohmann::ordered_json rates;
    // The seconds that are measured, at least 1: after 60 s, a start at 20 gives 40, and a start
    // at 100 is clamped to 59 and gives 1. tick() has counted at least one second by now, so the
    // clamp limits are in order.
    const int window = m_second - std::clamp(m_options.measureFrom, 0, m_second - 1);
    if (!m_options.adminOrigin.isEmpty()) {
        QNetworkReply* reply = m_network.get(QNetworkRequest(
            QUrl(m_options.adminOrigin +
                 QStringLiteral("/__admin/rates?seconds=%1").arg(std::clamp(window, 1, 3600)))));
        // A local event loop holds this method until the reply is finished while other events are
        // still handled.
        QEventLoop wait;
        connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        wait.exec();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        // The last argument turns exceptions off. Invalid text gives a discarded value, which is
        // not an object, so the rates section is left out.
        rates = nlohmann::ordered_json::parse(body.toStdString(), nullptr, false);
    }
    printLine(report());
    const double hours = window / 3600.0;
    const int players = std::max(1, m_counters.activated.load());
    if (rates.is_object() && rates.contains("endpoints")) {
        printLine(QStringLiteral("backend requests per player and hour (measured over the last "
                                 "%1 s):")
                      .arg(window));
        for (const auto& [endpoint, counts] : rates["endpoints"].items()) {
            // With 600 requests, 10 players and a window of 120 s (1/30 hour) this prints 600 / 10
            // * 30 = 1800.0.
            printLine(QStringLiteral("  %1: %2 (peak %3 a second)")
                          .arg(QString::fromStdString(endpoint))
                          .arg(counts["count"].get<double>() / players / hours, 0, 'f', 1)
                          .arg(counts["peakPerSecond"].get<int64_t>()));
        }
    }
    // The last command that had 3 s to reach everyone.
    const Round* last = nullptr;
    // Rounds are stored in sending order, so the last match is the newest: in a run of 60 s, one
    // sent at 57 or earlier.
    for (const Round& round : m_rounds) {
        if (round.sentAt <= m_second - 3) {
            last = &round;
        }
    }
    if (last != nullptr) {
        printLine(QStringLiteral("last command (sent at %1 s): handled by %2 of %3 players, the "
                                 "slowest after %4 ms")
                      .arg(last->sentAt)
                      .arg(last->handled)
                      .arg(m_options.players)
                      .arg(last->slowestMs));
    }
    // Success: every player activated and connected at the end, and the last command answered by
    // every one within 2 s.
    const bool allActive =
        m_counters.activated == m_options.players && m_counters.connected == m_options.players;
    // A run without commands passes this part. If commands were sent but none had its 3 s, `last`
    // is null and the run fails.
    const bool allAnswered =
        m_rounds.empty() ||
        (last != nullptr && last->handled == m_options.players && last->slowestMs <= 2000);
    // Stored as well as emitted, because the destructor may have to end the process with it.
    m_exitCode = allActive && allAnswered ? 0 : 1;
    emit finished(m_exitCode);
}

QString Fleet::report() {
    // Sorts a copy, so m_latencies keeps its order of arrival.
    std::vector<int64_t> sorted = m_latencies;
    std::sort(sorted.begin(), sorted.end());
    // Picks an existing sample without interpolating: of 200 samples, 0.99 takes index 198, and of
    // 4 samples, 0.5 takes index 2. The cap keeps the index inside the list, and no samples give
    // 0.
    const auto at = [&](double share) {
        return sorted.empty() ? 0
                              : sorted[std::min(sorted.size() - 1,
                                                static_cast<size_t>(share * sorted.size()))];
    };
    // At least 1, as the per-player figures are divided by it.
    const int players = std::max(1, m_counters.started.load());
    // Time spent since start(): 30 s over a run of 60 s prints as 50 % of a core, and with 10
    // players as 5 % each.
    const double cpu = cpuSeconds() - m_cpuSecondsAtStart;
    QString text = QStringLiteral(
                       "report: %1 players (%2 activated, %3 connected at the end) over %4 s\n"
                       "  memory: peak resident %5 MiB, %6 MiB a player\n"
                       "  cpu: %7 s, %8 % of a core, %9 % of a core a player\n"
                       "  broker: peak %10 connection attempts a second (at %11 s), %12 failed "
                       "attempts, %13 losses\n")
                       .arg(m_counters.started.load())
                       .arg(m_counters.activated.load())
                       .arg(m_counters.connected.load())
                       .arg(m_second)
                       .arg(m_peakRssMb, 0, 'f', 1)
                       .arg(m_peakRssMb / players, 0, 'f', 2)
                       .arg(cpu, 0, 'f', 1)
                       .arg(100.0 * cpu / std::max(1, m_second), 0, 'f', 1)
                       .arg(100.0 * cpu / std::max(1, m_second) / players, 0, 'f', 3)
                       .arg(m_peakAttempts)
                       .arg(m_peakAttemptsSecond)
                       .arg(m_counters.brokerFailures.load())
                       .arg(m_counters.brokerLosses.load());
    // Present once a broker restart has been completed. Back at 25 with everyone connected at 31
    // prints "6 s later".
    if (m_brokerBackAt) {
        text +=
            QStringLiteral("  broker restart: back at %1 s, every player connected again %2\n")
                .arg(*m_brokerBackAt)
                .arg(m_allBackAt ? QStringLiteral("%1 s later").arg(*m_allBackAt - *m_brokerBackAt)
                                 : QStringLiteral("never"));
    }
    // The number of handlings to hope for: 10 connected players at one command and 12 at the next
    // make 22.
    int64_t expected = 0;
    for (const Round& round : m_rounds) {
        expected += round.connected;
    }
    // Each arg() fills the lowest number still open, not the next place in the text, so `expected`
    // must stay last to land in %11.
    text += QStringLiteral(
                "  commands: %1 sent, %2 handled of %11 (one for each player connected at the "
                "sending); from sending to handling: median %3 ms, 99 % %4 ms, max %5 ms, %6 over "
                "2 s\n"
                "  fetch cycles %7, documents sent %8, failed %9, wipes %10")
                .arg(m_commandsSent)
                .arg(m_counters.commandsHandled.load())
                .arg(at(0.5))
                .arg(at(0.99))
                .arg(sorted.empty() ? 0 : sorted.back())
                .arg(m_latencyOver2s)
                .arg(m_counters.fetchCycles.load())
                .arg(m_counters.documentsSent.load())
                .arg(m_counters.documentsFailed.load())
                .arg(m_counters.wipes.load())
                .arg(expected);
    const QMap<QString, int64_t> errors = m_counters.errorsByKind();
    for (auto it = errors.begin(); it != errors.end(); ++it) {
        // The error text goes in last, so a percent sign with a digit in it is not taken for a
        // placeholder.
        text += QStringLiteral("\n  error %1 times: %2").arg(it.value()).arg(it.key());
    }
    return text;
}

}  // namespace talvo::fleet
