#include "support/process_group.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace talvo::test {

void bindToThisProcess(QProcess& process) {
    const pid_t parent = getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test program may have died before the line above took effect.
        if (getppid() != parent) {
            _exit(127);
        }
    });
}

void killProcessGroup(qint64 leader) {
    if (leader > 1) {
        ::kill(-static_cast<pid_t>(leader), SIGKILL);
    }
}

}  // namespace talvo::test
