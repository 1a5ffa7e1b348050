/*
 * Runs an httplib TLS server on a background thread and sends its requests through one function,
 * dispatch(). That function records the request, looks up a handler in the route tables and calls
 * it. The tables and the record are shared between test and server threads under m_mutex. Routes
 * are looked up per request, so they can be added before or after start(), but the port, and with
 * it the URLs, is known only once start() has returned.
 */
#include "support/https_fake_server.h"

#ifdef TALVO_HAVE_HTTPLIB

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <utility>

#include "support/qt_test_app.h"

namespace talvo::test {

struct HttpsFakeServer::PatternRoute {
    std::string method;
    std::regex path;
    Handler handler;
};

std::string RecordedRequest::header(const std::string& name) const {
    // A header sent with an empty value looks the same as one that is absent.
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

HttpsFakeServer::HttpsFakeServer() : HttpsFakeServer(TestCa::shared().localhost()) {}

HttpsFakeServer::HttpsFakeServer(TestCa::KeyPair certificate)
    : m_certificate(std::move(certificate)) {}

HttpsFakeServer::~HttpsFakeServer() {
    stop();
}

void HttpsFakeServer::start() {
    if (m_server) {
        return;
    }
    const std::string cert = m_certificate.certFile.toStdString();
    const std::string key = m_certificate.keyFile.toStdString();
    auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("fake HTTPS server cannot load " + cert + " / " + key);
    }
    // Short, so that stop() does not wait long for an idle kept-alive connection.
    server->set_keep_alive_timeout(1);
    // The lambda keeps `this`, so the object must outlive the serving threads; the destructor
    // ensures that by calling stop().
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // Binding happens here and not on the new thread, so the port is known and a failure is thrown
    // to the caller.
    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("fake HTTPS server cannot bind a loopback port");
    }
    m_port = port;
    // Handed over only after a successful bind: when an exception is thrown above, m_server stays
    // null and start() can be called again.
    m_server = std::move(server);
    httplib::SSLServer* raw = m_server.get();
    // Shared with the thread, so the flag exists for as long as either side uses it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([raw, ended] {
        raw->listen_after_bind();
        *ended = true;
    });
    // stop() before the loop runs would be lost; wait until it does.
    while (!m_server->is_running()) {
        // Without this check, a listen call that returns at once would leave the loop waiting
        // forever.
        if (*ended) {
            m_thread.join();
            m_server.reset();
            throw std::runtime_error("fake HTTPS server stopped at once");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpsFakeServer::stop() {
    if (!m_server) {
        return;
    }
    // The thread works on a raw pointer to the server, so it has to be joined before the server is
    // destroyed. m_port keeps its value, but a later start() binds afresh and may get another
    // port.
    m_server->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_server.reset();
}

QString HttpsFakeServer::baseUrl() const {
    return QStringLiteral("https://localhost:%1").arg(m_port);
}

QUrl HttpsFakeServer::url(const QString& pathAndQuery) const {
    return QUrl(baseUrl() + pathAndQuery);
}

// The handler runs on a server thread, possibly in several at once, so state it shares with the
// test needs its own locking.
void HttpsFakeServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_exact[{method, path}] = std::move(handler);
}

void HttpsFakeServer::onPattern(const std::string& method, const std::string& pathRegex,
                                Handler handler) {
    // Compiled before the lock is taken; a malformed expression throws std::regex_error to the
    // caller and registers nothing.
    auto route = std::make_shared<PatternRoute>(
        PatternRoute{method, std::regex(pathRegex), std::move(handler)});
    std::lock_guard lock(m_mutex);
    m_patterns.push_back(std::move(route));
}

void HttpsFakeServer::respond(const std::string& method, const std::string& path, int status,
                              std::string body, std::string contentType) {
    // Body and content type are moved into the handler, which answers every matching request with
    // the same content.
    on(method, path,
       [status, body = std::move(body), contentType = std::move(contentType)](
           const httplib::Request&, httplib::Response& response) {
           response.status = status;
           response.set_content(body, contentType.c_str());
       });
}

void HttpsFakeServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.target = request.target;
    recorded.query.insert(request.params.begin(), request.params.end());
    recorded.headers = request.headers;
    recorded.body = request.body;
    recorded.files = request.files;

    // The handler is copied out under the lock and called after its release. It may therefore call
    // on() or requests() without deadlock, a slow one does not hold up other requests, and
    // replacing its route meanwhile does no harm.
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(recorded));
        // HEAD is answered by the GET route unless one is registered for HEAD itself.
        std::vector<std::string> methods{request.method};
        if (request.method == "HEAD") {
            methods.emplace_back("GET");
        }
        // The method is the outer loop: for HEAD, both the exact and the pattern routes of HEAD
        // are tried before those of GET. A HEAD pattern thus wins over an exact GET route for the
        // same path.
        for (const std::string& method : methods) {
            const auto exact = m_exact.find({method, request.path});
            if (exact != m_exact.end()) {
                handler = exact->second;
                break;
            }
            for (const auto& route : m_patterns) {
                if (route->method == method && std::regex_match(request.path, route->path)) {
                    handler = route->handler;
                    break;
                }
            }
            // The break in the pattern loop leaves that loop only; this one keeps a GET route from
            // replacing the HEAD handler just found.
            if (handler) {
                break;
            }
        }
    }
    if (handler) {
        handler(request, response);
    } else {
        response.status = 404;
        response.set_content("no route for " + request.method + " " + request.path, "text/plain");
    }
}

std::vector<RecordedRequest> HttpsFakeServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t HttpsFakeServer::requestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void HttpsFakeServer::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

bool HttpsFakeServer::waitForRequests(std::size_t count, int timeoutMs) const {
    // The lock is taken anew for each check and not held while events run, so server threads can
    // go on recording.
    return waitFor([this, count] { return requestCount() >= count; }, timeoutMs);
}

}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
