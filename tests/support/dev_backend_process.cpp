/*
 * Runs the development backend as a child process and talks to it over HTTPS. start() writes the
 * scenario, launches the binary and polls a port file until the backend has put its port there.
 * request() connects to that port, and the admin calls go through request(), so they need a
 * successful start() first. The TLS files come from a script that runs once and serve every
 * instance, while scenario, record and uploads stay in each instance's own folder.
 */
#include "support/dev_backend_process.h"

#ifdef TALVO_HAVE_HTTPLIB

#include <QDir>
#include <QFile>
#include <QUrl>
#include <chrono>
#include <stdexcept>

#include "support/process_group.h"
#include "support/qt_test_app.h"

namespace talvo::test {

namespace {

// Keeps characters such as "&" in a value from splitting the query: "a b&c" becomes "a%20b%26c".
std::string percentEncoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

}  // namespace

int runCommand(const QString& program, const QStringList& args, QString* output, int timeoutMs) {
    qtApp();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        return -1;
    }
    // The result is not used, because it is false both on a timeout and when the process had
    // already ended. The state() test below tells the two apart.
    process.waitForFinished(timeoutMs);
    // Read before the kill below, so a command that ran out of time still hands over what it had
    // printed.
    if (output != nullptr) {
        *output = QString::fromLocal8Bit(process.readAll());
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    // A crashed process has no meaningful exit code, so it gives -1 as well.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The static is built on the first call and later calls return the same paths. When the script
// fails the exception leaves the static unset, so the next call runs the script again, in the same
// folder.
const DevBackendMaterial& devBackendMaterial() {
    static const DevBackendMaterial material = [] {
        // Static so that the folder lasts until the program ends. A plain local would delete it on
        // leaving the lambda, and the returned paths would lead nowhere.
        static QTemporaryDir dir(QDir::tempPath() + "/talvo-devbackend-material-XXXXXX");
        DevBackendMaterial m;
        m.dir = dir.path();
        QString output;
        const int code =
            runCommand("bash",
                       {DevBackendProcess::sourceDir() + "/tools/devbackend/make-demo-content",
                        "--only", "tls,keys", m.dir},
                       &output);
        if (code != 0) {
            throw std::runtime_error("make-demo-content failed: " + output.toStdString());
        }
        m.caFile = m.dir + "/tls/ca.pem";
        m.certFile = m.dir + "/tls/server.pem";
        m.keyFile = m.dir + "/tls/server.key";
        m.signingKey = m.dir + "/keys/update-signing.key";
        m.signingPublicKey = m.dir + "/keys/update-signing.pub.pem";
        return m;
    }();
    return material;
}

DevBackendProcess::DevBackendProcess()
    : m_dir(std::make_unique<QTemporaryDir>(QDir::tempPath() + "/talvo-devbackend-XXXXXX")) {}

// Ends the backend before the members go, since destroying m_dir removes the folder the backend
// works in.
DevBackendProcess::~DevBackendProcess() {
    stop();
}

QString DevBackendProcess::binaryPath() {
    return QStringLiteral(TALVO_BINARY_DIR) + "/tools/devbackend/talvo-devbackend";
}

QString DevBackendProcess::sourceDir() {
    return QStringLiteral(TALVO_SOURCE_DIR);
}

QString DevBackendProcess::recordFile() const {
    return m_dir->path() + "/record.jsonl";
}

QString DevBackendProcess::uploadDir() const {
    return m_dir->path() + "/uploads";
}

bool DevBackendProcess::start(const Json& scenario, const QString& filesDir, QString* error) {
    qtApp();
    const auto fail = [error](const QString& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    const DevBackendMaterial& material = devBackendMaterial();
    const QString scenarioFile = m_dir->path() + "/scenario.json";
    const QString portFile = m_dir->path() + "/port";
    // A file left by an earlier start() of this object would be taken at once for the new
    // backend's port.
    QFile::remove(portFile);
    {
        // The inner block closes the file, which flushes the scenario to disk before the backend
        // is launched to read it.
        QFile file(scenarioFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return fail("cannot write " + scenarioFile);
        }
        file.write(QByteArray::fromStdString(scenario.dump(2)));
    }
    QStringList args{"--scenario", scenarioFile,     "--cert",       material.certFile,
                     "--key",      material.keyFile, "--port-file",  portFile,
                     "--record",   recordFile(),     "--upload-dir", uploadDir()};
    if (!filesDir.isEmpty()) {
        args << "--files" << filesDir;
    }
    args << m_extraArgs;
    // Replacing the QProcess destroys the previous one, which kills a child that still runs. Call
    // stop() before a second start() to let the old backend end by itself.
    m_process = std::make_unique<QProcess>();
    bindToThisProcess(*m_process);  // never outlives the test program
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(binaryPath(), args);
    if (!m_process->waitForStarted(10000)) {
        return fail("cannot start " + binaryPath());
    }
    // Up to 600 rounds of 50 ms, about 30 seconds. waitForFinished() serves as the pause and also
    // notices a backend that ends early, so that case fails at once instead of using up the whole
    // wait.
    for (int i = 0; i < 600; ++i) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            m_port = file.readAll().trimmed().toInt();
            // The file can exist before the number is in it; empty text converts to 0 and is read
            // again in the next round.
            if (m_port > 0) {
                return true;
            }
        }
        if (m_process->waitForFinished(50)) {
            return fail("the backend ended with code " + QString::number(m_process->exitCode()));
        }
    }
    return fail("the backend did not report a port");
}

// May be called repeatedly: with no process it gives 0, and after the process has ended it gives
// the stored exit code. Otherwise the backend has 20 seconds to finish after SIGTERM before it is
// killed.
int DevBackendProcess::stop() {
    if (!m_process || m_process->state() == QProcess::NotRunning) {
        return m_process ? m_process->exitCode() : 0;
    }
    m_process->terminate();
    if (!m_process->waitForFinished(20000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
        return -1;
    }
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

DevBackendProcess::Reply DevBackendProcess::request(
    const std::string& method, const std::string& path, const httplib::Headers& headers,
    const std::string& body, const std::string& contentType, int timeoutMs) const {
    // Verification checks the host name too, so this must be a name the server certificate was
    // made for.
    httplib::SSLClient client("localhost", m_port);
    client.set_ca_cert_path(devBackendMaterial().caFile.toStdString().c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::milliseconds(timeoutMs));
    client.set_read_timeout(std::chrono::milliseconds(timeoutMs));
    client.set_write_timeout(std::chrono::milliseconds(timeoutMs));
    client.set_keep_alive(false);
    // Starts as a failure and is replaced by the one branch that matches.
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (method == "GET") {
        result = client.Get(path, headers);
    } else if (method == "POST") {
        result = client.Post(path, headers, body, contentType);
    } else if (method == "PATCH") {
        result = client.Patch(path, headers, body, contentType);
    } else if (method == "PUT") {
        result = client.Put(path, headers, body, contentType);
    } else if (method == "DELETE") {
        result = client.Delete(path, headers, body, contentType);
    } else {
        // Throws so that a mistyped method in a test is not mistaken for a backend that gave no
        // answer, which is status 0.
        throw std::invalid_argument("unsupported method " + method);
    }
    Reply reply;
    // Only a missing answer lands here. A 404 or 500 is an answer and is passed on with its status
    // and body.
    if (!result) {
        reply.error = httplib::to_string(result.error());
        return reply;
    }
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    return reply;
}

// An empty endpoint asks for the whole record. A status other than 200 gives an empty array, which
// looks the same as a record without entries.
DevBackendProcess::Json DevBackendProcess::requests(const std::string& endpoint) const {
    const auto reply = request(
        "GET", "/__admin/requests" +
                   (endpoint.empty() ? std::string() : "?endpoint=" + percentEncoded(endpoint)));
    return reply.status == 200 ? Json::parse(reply.body) : Json::array();
}

DevBackendProcess::Json DevBackendProcess::state() const {
    const auto reply = request("GET", "/__admin/state");
    return reply.status == 200 ? Json::parse(reply.body) : Json::object();
}

bool DevBackendProcess::reset() const {
    return request("POST", "/__admin/reset").status == 200;
}

bool DevBackendProcess::release() const {
    return request("POST", "/__admin/release").status == 200;
}

bool DevBackendProcess::activate(const std::string& deviceSystemId) const {
    return request("POST", "/__admin/activate?device_system_id=" + percentEncoded(deviceSystemId))
               .status == 200;
}

bool DevBackendProcess::expireTokens(const std::string& kind) const {
    return request("POST", "/__admin/expire-tokens?kind=" + kind).status == 200;
}

// On failure `error` gets the client's error when no answer came (status 0), otherwise the body of
// the reply. On success it is left untouched.
bool DevBackendProcess::replaceScenario(const Json& scenario, std::string* error) const {
    const auto reply = request("POST", "/__admin/scenario", {}, scenario.dump());
    if (reply.status != 200 && error != nullptr) {
        *error = reply.status == 0 ? reply.error : reply.body;
    }
    return reply.status == 200;
}

}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
