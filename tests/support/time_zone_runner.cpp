/*
 * Starts the test program's own binary again as a child under another time zone, and tells a
 * process which zone it is in. The child gets the zone twice: in TZ, which sets its local time,
 * and in a variable of the tests' own, which tells a child from a parent that merely has TZ set.
 */
#include "support/time_zone_runner.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimeZone>

#include "support/qt_test_app.h"

namespace talvo::test {
namespace {
constexpr const char* kZoneVariable = "TALVO_TEST_ZONE";
}  // namespace

QStringList testTimeZones() {
    return {QStringLiteral("UTC"), QStringLiteral("Asia/Kolkata"),
            QStringLiteral("America/New_York")};
}

QString childTimeZone() {
    return qEnvironmentVariable(kZoneVariable);
}

QString currentTestTimeZone() {
    const QString child = childTimeZone();
    if (!child.isEmpty()) {
        return child;
    }
    const QString tz = qEnvironmentVariable("TZ");
    // TZ takes precedence over the system's zone. "Etc/UTC" then becomes "UTC", while
    // "Europe/Paris" gives "" because it is not in the list.
    const QString id = tz.isEmpty() ? QString::fromUtf8(QTimeZone::systemTimeZoneId()) : tz;
    if (id == QLatin1String("Etc/UTC") || id == QLatin1String("UTC") ||
        id == QLatin1String("Etc/Universal") || id == QLatin1String("UTC0")) {
        return QStringLiteral("UTC");
    }
    return testTimeZones().contains(id) ? id : QString();
}

ZoneRun runTestsInZone(const QString& zone, const QString& gtestFilter) {
    qtApp();
    ZoneRun run;
    // The Linux link to the running binary, which does not depend on the working directory or on
    // argv[0].
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), zone);
    env.insert(QString::fromLatin1(kZoneVariable), zone);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, {QStringLiteral("--gtest_filter=") + gtestFilter,
                          QStringLiteral("--gtest_brief=1")});
    if (!child.waitForStarted(30000)) {
        run.output = QStringLiteral("could not start ") + program;
        return run;
    }
    child.waitForFinished(240000);
    run.output = QString::fromUtf8(child.readAll());
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return run;
}

}  // namespace talvo::test
