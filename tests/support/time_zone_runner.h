#pragma once

#include <QString>
#include <QStringList>

namespace talvo::test {

// Local-time rules are tested under several time zones. Each zone runs in a child process of the
// test program, started with TZ set, so that no zone data cached by the C library or by Qt can
// leak from one zone into the next.

// The zones every local-time test runs under.
QStringList testTimeZones();

// The zone this process was started for by runTestsInZone(), or "" in the parent.
QString childTimeZone();

// The zone this process runs in as one of testTimeZones() ("UTC" for Etc/UTC), or "" when it is
// none of them.
QString currentTestTimeZone();

struct ZoneRun {
    int exitCode = -1;
    QString output;  // standard output and error of the child
};

// Runs this test program again with TZ=`zone`, running only the tests that match `gtestFilter`.
ZoneRun runTestsInZone(const QString& zone, const QString& gtestFilter);

}  // namespace talvo::test
