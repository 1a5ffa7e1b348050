// talvo-devbackend: a local development backend for the player, served over HTTPS from a
// scenario file. See README.md in this folder.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "dev_backend_server.h"
#include "server_support.h"

namespace {

namespace fs = std::filesystem;
using talvo::devbackend::DevBackendServer;
using talvo::devbackend::ServerOptions;

// Goes to stdout for --help and to stderr with some usage errors. The defaults named here repeat
// the initial values in ServerOptions and BrokerOptions, so a change there has to be made here
// too.
constexpr const char* kUsage =
    R"(usage: talvo-devbackend --scenario FILE --cert FILE --key FILE [options]

  --scenario FILE     scenario (JSON) to serve
  --cert FILE         server certificate (PEM), for example from make-demo-content
  --key FILE          its private key (PEM)
  --port N            port to listen on; 0 (the default) picks a free one
  --port-file FILE    write the port bound to FILE once listening
  --host ADDR         loopback address to listen on (default 127.0.0.1)
  --files DIR         folder of content files served under /files/ (overrides "filesDir")
  --record FILE       append every request received, as JSON lines
  --upload-dir DIR    where uploaded screenshots go (default: "uploads" beside the record,
                      else a new folder under the temporary folder)
  --threads N         requests served at once (default 32); a keep-alive connection holds one
                      while it is open, so a fleet of players needs a few for each
  --public-url URL    origin used in the addresses it hands out (default https://localhost:PORT)
  --mqtt-host HOST    broker to which the admin interface sends remote commands (TLS)
  --mqtt-port N       its port (default 8883)
  --mqtt-user NAME    its user name
  --mqtt-password-file FILE
                      file holding its password (first line)
  --mqtt-ca FILE      the broker certificate's authority (PEM; default: the system's)
  --help              this text
)";

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Replaces an existing file of that name and throws if the temporary one can't be written.
void writePortFile(const fs::path& file, int port) {
    // Written beside and renamed, so a reader never sees half a number.
    const fs::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << '\n';
        if (!out) {
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    // The block above has ended, so the stream is flushed and closed before the file gets its
    // final name. Both names are in one folder because a rename can't cross file systems.
    fs::rename(temp, file);
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    fs::path portFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before the check for a value, since help is the one option that takes none.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Every other option takes the next argument as its value. An unknown option in last place
        // also ends here, which is why the message allows for both cases.
        if (i + 1 >= argc) {
            std::cerr << "talvo-devbackend: " << arg << " needs a value (or is unknown)\n"
                      << kUsage;
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--scenario") {
            options.scenarioFile = value;
        } else if (arg == "--cert") {
            options.certFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--port") {
            try {
                options.port = std::stoi(value);
            } catch (const std::exception&) {
                // std::stoi throws on text without a leading number and on overflow; -1 sends both
                // to the range check below, so there is a single message.
                options.port = -1;
            }
            if (options.port < 0 || options.port > 65535) {
                std::cerr << "talvo-devbackend: --port must be 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--port-file") {
            portFile = value;
        } else if (arg == "--host") {
            options.host = value;
        } else if (arg == "--files") {
            // Made absolute against the folder the program was started in.
            options.filesDirOverride = fs::absolute(value);
        } else if (arg == "--record") {
            options.recordFile = value;
        } else if (arg == "--upload-dir") {
            options.uploadDir = value;
        } else if (arg == "--threads") {
            const auto threads = talvo::devbackend::parseNumber(value, 1, 100000);
            if (!threads) {
                std::cerr << "talvo-devbackend: --threads must be 1 to 100000\n";
                return 2;
            }
            options.threads = static_cast<int>(*threads);
        } else if (arg == "--public-url") {
            options.publicOrigin = value;
        } else if (arg == "--mqtt-host") {
            options.broker.host = value;
        } else if (arg == "--mqtt-port") {
            // Handled like --port, except that 0 is refused: here it would have to name a broker's
            // real port, not ask for a free one.
            try {
                options.broker.port = std::stoi(value);
            } catch (const std::exception&) {
                options.broker.port = -1;
            }
            if (options.broker.port < 1 || options.broker.port > 65535) {
                std::cerr << "talvo-devbackend: --mqtt-port must be 1 to 65535\n";
                return 2;
            }
        } else if (arg == "--mqtt-user") {
            options.broker.userName = value;
        } else if (arg == "--mqtt-password-file") {
            std::ifstream in(value);
            // Reads only the first line, without its line break. An empty file fails here like a
            // missing one, since there is no line to read.
            if (!in || !std::getline(in, options.broker.password)) {
                std::cerr << "talvo-devbackend: cannot read " << value << "\n";
                return 2;
            }
        } else if (arg == "--mqtt-ca") {
            options.broker.caFile = value;
        } else {
            std::cerr << "talvo-devbackend: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // These three have no default. The checks from here on follow the loop, so the order of the
    // options doesn't matter.
    if (options.scenarioFile.empty() || options.certFile.empty() || options.keyFile.empty()) {
        std::cerr << "talvo-devbackend: --scenario, --cert and --key are required\n" << kUsage;
        return 2;
    }
    if (!isLoopback(options.host)) {
        std::cerr << "talvo-devbackend: refuses to listen on " << options.host
                  << ": it is a development tool without access control; use a loopback address\n";
        return 2;
    }
    if (options.uploadDir.empty()) {
        // The path is made absolute first because a bare file name has no parent: "run.jsonl"
        // started in "/work" gives "/work/uploads". The server's constructor creates the folder.
        if (!options.recordFile.empty()) {
            options.uploadDir = fs::absolute(options.recordFile).parent_path() / "uploads";
        } else {
            std::string pattern = (fs::temp_directory_path() / "talvo-devbackend-XXXXXX").string();
            // mkdtemp creates the folder and overwrites the six X characters in the buffer it is
            // given, so the pattern holds the real name afterwards.
            if (::mkdtemp(pattern.data()) == nullptr) {
                std::cerr << "talvo-devbackend: cannot make an upload folder\n";
                return 1;
            }
            options.uploadDir = pattern;
        }
    }

    // A peer that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are taken by one thread that stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to come before the server starts any thread. New threads inherit this mask; one that
    // left the signals unblocked could receive SIGINT and end the whole process instead of leaving
    // it to sigwait().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        DevBackendServer server(options);
        // The port is known before the blocking serve() call, so the port file and the addresses
        // can be given out first. A script that waits for the port file therefore reads the number
        // actually bound, even with --port 0.
        const int port = server.bind();
        if (!portFile.empty()) {
            writePortFile(portFile, port);
        }
        std::cout << "talvo-devbackend listening on " << server.origin() << " (port " << port
                  << ")\n"
                  << "  player interface:  " << server.origin() << "/player/v1/\n"
                  << "  cms interface:     " << server.origin() << "/cms/v1/\n"
                  << "  uploads:           " << options.uploadDir.string() << "\n"
                  << std::flush;
        // Waits in sigwait(), where the blocked signals are picked up as ordinary values. That
        // makes it possible to call stop(), which locks a mutex and couldn't be called from a
        // signal handler.
        std::thread stopper([&server, stopSignals] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            server.stop();
        });
        // Not joined, because if serve() ends without a signal, sigwait() would keep waiting and
        // the program could not exit.
        stopper.detach();
        const bool ok = server.serve();
        server.stop();
        return ok ? 0 : 1;
    } catch (const talvo::devbackend::ScenarioError& e) {
        std::cerr << "talvo-devbackend: the scenario cannot be used: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "talvo-devbackend: " << e.what() << "\n";
        return 1;
    }
}
