// A stand-in for systemctl and the service manager behind it, for the update installer's tests on
// machines without systemd as process 1. It runs one service the way talvo-player.service is run:
// Type=notify (a notification socket; "READY=1" makes it active), Restart=always with a delay,
// and a restart counter. Only what the installer calls is there:
//
//   fake-systemctl restart --no-block UNIT
//   fake-systemctl reset-failed UNIT
//   fake-systemctl stop UNIT
//   fake-systemctl show --property=ActiveState,SubState,NRestarts UNIT
//
// Environment: FAKE_SYSTEMD_DIR (its state: state, notify socket, notify.log, service.log),
// FAKE_SYSTEMD_EXEC (the service's command, run by /bin/sh -c), FAKE_SYSTEMD_RESTART_MS
// (the restart delay, default 1000).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string g_dir;
volatile sig_atomic_t g_stop = 0;

std::string path(const char* name) {
    return g_dir + "/" + name;
}

void writeState(const std::string& active, const std::string& sub, int restarts) {
    const std::string temporary = path("state.tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "ActiveState=" << active << "\nSubState=" << sub << "\nNRestarts=" << restarts
            << "\n";
    }
    std::rename(temporary.c_str(), path("state").c_str());
}

pid_t readPid() {
    std::ifstream in(path("supervisor.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Ends the supervisor (and with it the service) and waits until it has gone.
void stopSupervisor() {
    const pid_t pid = readPid();
    if (pid <= 0 || ::kill(pid, 0) != 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::unlink(path("supervisor.pid").c_str());
}

pid_t startService(const std::string& command, const std::string& socketPath) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
        const int log = ::open(path("service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::close(log);
        }
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// The service manager: runs the service, restarts it whenever it ends, and keeps the state file.
int supervise() {
    const char* command = std::getenv("FAKE_SYSTEMD_EXEC");
    const char* delayText = std::getenv("FAKE_SYSTEMD_RESTART_MS");
    const int restartMs = delayText != nullptr ? std::atoi(delayText) : 1000;
    if (command == nullptr) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGTERM, &action, nullptr);

    const std::string socketPath = path("notify");
    ::unlink(socketPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 1;
    }
    ::chmod(socketPath.c_str(), 0666);  // the service may run as another user

    int restarts = 0;
    while (g_stop == 0) {
        writeState("activating", "start", restarts);
        const pid_t service = startService(command, socketPath);
        bool ended = false;
        while (g_stop == 0 && !ended) {
            pollfd polled{fd, POLLIN, 0};
            if (::poll(&polled, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
                if (n > 0) {
                    const std::string message(buffer, static_cast<std::size_t>(n));
                    std::ofstream(path("notify.log"), std::ios::app) << message << "\n--\n";
                    if (("\n" + message + "\n").find("\nREADY=1\n") != std::string::npos) {
                        writeState("active", "running", restarts);
                    }
                }
            }
            int status = 0;
            ended = ::waitpid(service, &status, WNOHANG) == service;
        }
        if (!ended) {  // stopped
            ::kill(-service, SIGTERM);
            for (int i = 0; i < 100 && ::waitpid(service, nullptr, WNOHANG) != service; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::kill(-service, SIGKILL);
            ::waitpid(service, nullptr, 0);
            break;
        }
        ::kill(-service, SIGKILL);  // whatever it left in its group
        ++restarts;
        writeState("activating", "auto-restart", restarts);
        for (int waited = 0; waited < restartMs && g_stop == 0; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    writeState("inactive", "dead", restarts);
    ::unlink(path("supervisor.pid").c_str());
    return 0;
}

void restart() {
    stopSupervisor();
    const pid_t first = ::fork();
    if (first != 0) {
        ::waitpid(first, nullptr, 0);
        // The state says "activating" before this call returns, as systemd's job would.
        for (int i = 0; i < 100 && readPid() <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return;
    }
    ::setsid();
    if (::fork() != 0) {
        ::_exit(0);
    }
    // A service manager holds none of its caller's files (an installer's lock, say).
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    {
        std::ofstream(path("supervisor.pid.tmp")) << ::getpid() << "\n";
        std::rename(path("supervisor.pid.tmp").c_str(), path("supervisor.pid").c_str());
    }
    ::_exit(supervise());
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("FAKE_SYSTEMD_DIR");
    if (dir == nullptr || argc < 2) {
        std::cerr << "fake-systemctl: FAKE_SYSTEMD_DIR and a command are needed\n";
        return 1;
    }
    g_dir = dir;
    const std::string verb = argv[1];
    if (verb == "restart") {
        restart();
        return 0;
    }
    if (verb == "stop") {
        stopSupervisor();
        return 0;
    }
    if (verb == "reset-failed") {
        return 0;
    }
    if (verb == "show") {
        std::ifstream in(path("state"));
        std::stringstream text;
        text << in.rdbuf();
        std::cout << (in ? text.str() : "ActiveState=inactive\nSubState=dead\nNRestarts=0\n");
        return 0;
    }
    std::cerr << "fake-systemctl: " << verb << " is not supported\n";
    return 1;
}
