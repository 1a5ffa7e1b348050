// Child processes that a test program cannot leave behind: each runs in a process group of its
// own, gets SIGKILL when the test program dies (even when it is killed or crashes and no
// destructor runs), and whatever it started itself can be ended with it.
#pragma once

#include <QProcess>

namespace talvo::test {

// Call before `process.start()`, from a thread that lives as long as the child: the system sends
// the signal when the thread that started the child ends.
void bindToThisProcess(QProcess& process);

// SIGKILL to every process still in the group that `leader` (started as above) heads; for after
// the leader itself has been waited for.
void killProcessGroup(qint64 leader);

}  // namespace talvo::test
