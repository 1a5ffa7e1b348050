#pragma once

#ifdef TALVO_HAVE_HTTPLIB

#include <httplib.h>

#include <QString>
#include <QUrl>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace talvo::test {

// One request as the fake server received it.
struct RecordedRequest {
    std::string method;
    std::string path;                               // without the query
    std::string target;                             // as sent: not decoded, with the query
    std::multimap<std::string, std::string> query;  // decoded query parameters
    httplib::Headers headers;                       // names compare case-insensitively
    std::string body;                               // raw body (also for multipart)
    httplib::MultipartFormDataMap files;            // the parts of a multipart/form-data body

    // First value of a header, or "".
    std::string header(const std::string& name) const;
};

// An HTTPS server on a free loopback port, serving on its own threads. Tests register answers
// per method and path; every request is recorded (thread-safely) before it is answered, whether
// or not a handler matches (404 then).
class HttpsFakeServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Presents TestCa::shared().localhost() unless given another certificate.
    HttpsFakeServer();
    explicit HttpsFakeServer(TestCa::KeyPair certificate);
    ~HttpsFakeServer();  // stop()
    HttpsFakeServer(const HttpsFakeServer&) = delete;
    HttpsFakeServer& operator=(const HttpsFakeServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving. Throws std::runtime_error on failure.
    void start();
    // Stops serving and waits for the server's threads (a handler that still runs is awaited).
    // Idempotent.
    void stop();

    int port() const { return m_port; }
    // "https://localhost:<port>" (the certificate names localhost and 127.0.0.1).
    QString baseUrl() const;
    // baseUrl() + pathAndQuery, e.g. url("/player/v1/") or url("/a?b=c").
    QUrl url(const QString& pathAndQuery) const;

    // Answers `method` ("GET", "POST", ...) on exactly `path` (the query is not part of it).
    // A later registration for the same method and path replaces the earlier one.
    void on(const std::string& method, const std::string& path, Handler handler);
    // Answers paths that the regular expression matches entirely; tried after the exact routes,
    // in registration order.
    void onPattern(const std::string& method, const std::string& pathRegex, Handler handler);
    // A fixed answer.
    void respond(const std::string& method, const std::string& path, int status, std::string body,
                 std::string contentType = "application/json");

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    void clearRequests();
    // Runs the Qt event loop of the calling thread until at least `count` requests have been
    // recorded, so a client on this thread keeps working. False on time-out.
    bool waitForRequests(std::size_t count, int timeoutMs = 10000) const;

  private:
    struct PatternRoute;
    void dispatch(const httplib::Request& request, httplib::Response& response);

    TestCa::KeyPair m_certificate;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Handler> m_exact;
    std::vector<std::shared_ptr<PatternRoute>> m_patterns;
    std::vector<RecordedRequest> m_requests;
};

}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
