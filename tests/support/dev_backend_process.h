#pragma once

#ifdef TALVO_HAVE_HTTPLIB

#include <httplib.h>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace talvo::test {

// Certificates and keys made once per test program with tools/devbackend/make-demo-content:
// a test CA, a server certificate for localhost and 127.0.0.1, and an update-signing key pair.
struct DevBackendMaterial {
    QString dir;
    QString caFile;            // tls/ca.pem: give it to clients as the extra trusted root
    QString certFile;          // tls/server.pem
    QString keyFile;           // tls/server.key
    QString signingKey;        // keys/update-signing.key (Ed25519, PEM)
    QString signingPublicKey;  // keys/update-signing.pub.pem
};
const DevBackendMaterial& devBackendMaterial();

// Runs a program and gives its exit code (-1 when it could not run or had to be ended); its
// output (standard output and error together) goes to `output` when given.
int runCommand(const QString& program, const QStringList& args, QString* output = nullptr,
               int timeoutMs = 120000);

// The development backend (tools/devbackend) running as a subprocess for one test, with its
// scenario, request record and upload folder in a temporary folder of its own.
class DevBackendProcess {
  public:
    using Json = nlohmann::ordered_json;

    struct Reply {
        int status = 0;     // 0: no answer came (see `error`)
        std::string error;  // the client's error when no answer came
        std::string body;
        httplib::Headers headers;
    };

    DevBackendProcess();
    ~DevBackendProcess();
    DevBackendProcess(const DevBackendProcess&) = delete;
    DevBackendProcess& operator=(const DevBackendProcess&) = delete;

    static QString binaryPath();
    static QString sourceDir();

    // Starts the backend with a scenario; content files are served from `filesDir` when it is
    // not empty. Waits until it listens. Gives false with the reason in `error`.
    bool start(const Json& scenario, const QString& filesDir = {}, QString* error = nullptr);
    // Further command-line options of the next start() (such as its broker).
    void setExtraArguments(const QStringList& args) { m_extraArgs = args; }
    // Stops it (SIGTERM) and gives its exit code; -1 when it had to be killed.
    int stop();

    int port() const { return m_port; }
    std::string origin() const { return "https://localhost:" + std::to_string(m_port); }
    std::string playerUrl() const { return origin() + "/player/v1/"; }
    std::string cmsUrl() const { return origin() + "/cms/v1/"; }
    QString recordFile() const;
    QString uploadDir() const;
    QString workDir() const { return m_dir->path(); }

    // One HTTPS request, verified against the test CA, on a new connection.
    Reply request(const std::string& method, const std::string& path,
                  const httplib::Headers& headers = {}, const std::string& body = {},
                  const std::string& contentType = "application/json", int timeoutMs = 10000) const;

    // The admin interface.
    Json requests(const std::string& endpoint = {}) const;
    Json state() const;
    bool reset() const;
    bool release() const;
    bool activate(const std::string& deviceSystemId) const;
    bool expireTokens(const std::string& kind) const;
    // Gives the backend's error text when it refuses the scenario.
    bool replaceScenario(const Json& scenario, std::string* error = nullptr) const;

  private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QStringList m_extraArgs;
};

}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
