// talvo-fleet: runs many simulated players (the player's core without a screen) in one process
// against a backend, a broker and a search cluster, and measures what they cost those servers.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <csignal>
#include <cstdio>

#include "core/runtime/jitter.h"
#include "core/runtime/logging.h"
#include "core/runtime/proxy.h"
#include "core/runtime/tls.h"
#include "core/startup/app_config.h"
#include "fleet.h"

namespace {

using talvo::fleet::Fault;

// Prints one problem to stderr and returns 2, so that a caller in main can end with "return
// usage(...)". The number check below ignores the returned value, because main goes on to look at
// the remaining options first.
int usage(const QString& problem) {
    std::fprintf(stderr, "talvo-fleet: %s\n", qPrintable(problem));
    return 2;
}

// "broker-restart@30:5" or "backend-503@20:10": the kind, the second it starts, how long it lasts.
std::optional<Fault> parseFault(const QString& text) {
    // The pattern is anchored at both ends, so text before or after a fault makes it unknown, and
    // so does a colon with no digits behind it. It is static, so the expression is built once
    // however many faults are given.
    static const QRegularExpression form(
        QStringLiteral("^(broker-restart|backend-503)@(\\d+)(?::(\\d+))?$"));
    const auto match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    Fault fault;
    // The pattern lets only two kinds through, so whatever is not broker-restart is backend-503. A
    // kind added to the pattern needs its own case here, or it would be taken for backend-503.
    fault.kind = match.captured(1) == QLatin1String("broker-restart")
                     ? Fault::Kind::BrokerRestart
                     : Fault::Kind::BackendUnavailable;
    fault.atSecond = match.captured(2).toInt();
    // Without a duration the third group is empty and forSeconds keeps the value Fault gives it.
    // "backend-503@20:10" gives BackendUnavailable with atSecond 20 and forSeconds 10;
    // "broker-restart@30" sets only the kind and atSecond 30.
    if (!match.captured(3).isEmpty()) {
        fault.forSeconds = match.captured(3).toInt();
    }
    return fault;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvo-fleet"));
    std::signal(SIGINT, [](int) { QCoreApplication::exit(130); });
    std::signal(SIGTERM, [](int) { QCoreApplication::exit(143); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs simulated players (the player's core without a screen) against the servers of a "
        "configuration file like the player's, prints a summary each second and a report."));
    parser.addHelpOption();
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("The players' configuration file."),
                                    QStringLiteral("file"));
    const QCommandLineOption players(QStringLiteral("players"),
                                     QStringLiteral("How many players (default 10)."),
                                     QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption ramp(QStringLiteral("ramp"),
                                  QStringLiteral("Players started a second (default 10)."),
                                  QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("How long to run (default 60; 0: until "
                                                    "interrupted)."),
                                     QStringLiteral("n"), QStringLiteral("60"));
    const QCommandLineOption measureFrom(
        QStringLiteral("measure-from"),
        QStringLiteral("The second from which the report counts the backend's requests (default "
                       "0: the whole run; later: the steady state)."),
        QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption root(QStringLiteral("root"),
                                  QStringLiteral("Folder of the players' data folders (default: a "
                                                 "temporary folder, removed at the end)."),
                                  QStringLiteral("dir"));
    const QCommandLineOption downloads(
        QStringLiteral("downloads"),
        QStringLiteral("Keep downloaded content (default: fetched, then emptied)."));
    const QCommandLineOption commands(
        QStringLiteral("commands-per-second"),
        QStringLiteral("Screenshot commands sent to every activated player a second (default 0)."),
        QStringLiteral("x"), QStringLiteral("0"));
    const QCommandLineOption backend(
        QStringLiteral("backend-admin"),
        QStringLiteral("Origin of the development backend's admin interface, for commands and "
                       "faults (default: the origin of baseUrl)."),
        QStringLiteral("origin"));
    const QCommandLineOption broker(
        QStringLiteral("broker"),
        QStringLiteral("Command that runs the broker; the fleet starts it and restarts it."),
        QStringLiteral("command"));
    const QCommandLineOption fault(
        QStringLiteral("fault"),
        QStringLiteral("broker-restart@T[:D] or backend-503@T[:D]: at second T, for D seconds "
                       "(default 5). May be given more than once."),
        QStringLiteral("fault"));
    const QCommandLineOption jitter(QStringLiteral("jitter"),
                                    QStringLiteral("retryJitterPercent for every player (default: "
                                                   "the configuration's)."),
                                    QStringLiteral("percent"));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Log what the players log."));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Only the report, no line a second."));
    parser.addOptions({config, players, ramp, seconds, measureFrom, root, downloads, commands,
                       backend, broker, fault, jitter, verbose, quiet});
    // For --help or an unknown option this call prints its text and ends the process itself, so
    // nothing below runs. An unknown option therefore exits with Qt's own code 1, not with the 2
    // that usage returns.
    parser.process(app);

    if (!parser.isSet(config)) {
        return usage(QStringLiteral("--config is required"));
    }
    talvo::fleet::FleetOptions options;
    // Only ConfigError is turned into a usage message here; an exception of another type would
    // leave main.
    try {
        options.config = talvo::loadPlayerConfig(parser.value(config));
    } catch (const talvo::ConfigError& error) {
        return usage(QString::fromUtf8(error.what()));
    }
    bool ok = true;
    // Reads one numeric option, with both limits included. A bad value is reported and clears ok,
    // but is still returned, so that one run names every bad number instead of stopping at the
    // first. Nothing may act on the values before ok is tested below. An option that was not given
    // goes through the same check with its default text.
    const auto number = [&](const QCommandLineOption& option, double min, double max) {
        bool read = false;
        const double value = parser.value(option).toDouble(&read);
        if (!read || value < min || value > max) {
            ok = false;
            usage(QStringLiteral("--%1 must be a number from %2 to %3")
                      .arg(option.names().first())
                      .arg(min)
                      .arg(max));
        }
        return value;
    };
    // The casts drop a fraction: --players 10.7 runs 10 players. The two rates, rampPerSecond and
    // commandsPerSecond, stay doubles, so 0.5 is a valid ramp, and the lowest one, 0.01, means one
    // start in 100 seconds. The upper limit of both times is a week, 604800 seconds.
    options.players = static_cast<int>(number(players, 1, 100000));
    options.rampPerSecond = number(ramp, 0.01, 100000);
    options.seconds = static_cast<int>(number(seconds, 0, 7 * 86400));
    options.measureFrom = static_cast<int>(number(measureFrom, 0, 7 * 86400));
    options.commandsPerSecond = number(commands, 0, 100);
    // Overrides the percentage loaded from the configuration file only when the option is given.
    // This has to happen before Jitter::process() reads retryJitterPercent further down.
    if (parser.isSet(jitter)) {
        options.config.retryJitterPercent =
            static_cast<int>(number(jitter, 0, talvo::Jitter::kMaxPercent));
    }
    // Each --fault on the command line adds one entry, in the order given. The first one that
    // cannot be read ends the run at once, unlike a bad number.
    for (const QString& text : parser.values(fault)) {
        const auto parsed = parseFault(text);
        if (!parsed) {
            return usage(QStringLiteral("unknown fault \"%1\"").arg(text));
        }
        options.faults.push_back(*parsed);
    }
    // Ends the run for the bad numbers collected above. Their messages are already printed, so
    // only the exit code is left to return.
    if (!ok) {
        return 2;
    }
    options.downloads = parser.isSet(downloads);
    options.quiet = parser.isSet(quiet);
    // Splits the command into a program and its arguments at spaces, keeping quoted parts
    // together. No shell is involved, so pipes and variables in it are not interpreted.
    options.brokerCommand = QProcess::splitCommand(parser.value(broker));
    // Without --backend-admin, the path and the query are cut from baseUrl while scheme, host and
    // port stay: a base address on port 8080 with the path /api/v1 becomes just that host with
    // port 8080.
    options.adminOrigin = parser.isSet(backend)
                              ? parser.value(backend)
                              : QUrl(options.config.app.baseUrl)
                                    .adjusted(QUrl::RemovePath | QUrl::RemoveQuery)
                                    .toString();
    // Declared before the fleet, so it is destroyed after it: the folder is removed only once the
    // Fleet object, whose players keep their data there, is gone. With --root it is still created
    // but not used, and the folder named by --root is not removed at the end.
    QTemporaryDir temporary;
    options.root = parser.isSet(root) ? parser.value(root) : temporary.path();

    // What the player's start-up does for the process, once for every simulated player.
    if (!parser.isSet(verbose)) {
        // Critical messages are not switched off by these rules, so they still appear without
        // --verbose.
        QLoggingCategory::setFilterRules(
            QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    }
    // Both passwords are registered before the redacting handler is installed, so the handler
    // knows them from its first message on.
    talvo::logging::registerSecret(options.config.mqttPassword);
    talvo::logging::registerSecret(options.config.app.elasticLogPassword);
    talvo::logging::installRedactingHandler();
    // From here to the jitter, the settings are shared by the whole process, so they must be in
    // place before fleet.start() and cannot differ between players. They also read options.config,
    // which has to be done before options is moved into the fleet.
    talvo::proxy::install(talvo::proxy::fromConfiguration(
        options.config.proxyUrl, QProcessEnvironment::systemEnvironment()));
    talvo::tls::setExtraCaFile(options.config.caFile);
    talvo::AppConfig::create(options.config.app);
    talvo::Jitter::process().setPercent(options.config.retryJitterPercent);

    talvo::fleet::Fleet fleet(std::move(options));
    // The argument of finished becomes the process's exit code: exit ends the event loop and
    // exec() below returns that number. Only then does main return and destroy the fleet, followed
    // by the temporary folder.
    QObject::connect(&fleet, &talvo::fleet::Fleet::finished, &app, &QCoreApplication::exit);
    fleet.start();
    return QCoreApplication::exec();
}
