/*
 * Produces content for tests to display: text files, PDFs put together byte by byte and, when
 * httplib is available, pages from a loopback HTTP server. The server listens on a thread of its
 * own, and its handlers share the Running object with the test's thread. Shutting down relies on
 * an order: the stopping flag ends the stalled answers, then the server stops, then the thread is
 * joined.
 */
#include "support/web_content_fixtures.h"

#include <QFile>
#include <cstdio>

#ifdef TALVO_HAVE_HTTPLIB
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/qt_test_app.h"
#endif

namespace talvo::test {

bool writeTextFile(const QString& path, const std::string& text) {
    QFile out(path);
    return out.open(QIODevice::WriteOnly) &&
           out.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
}

std::string pdfOfColours(const std::vector<std::string>& colours, int width, int height) {
    const std::string box = std::to_string(width) + " " + std::to_string(height);
    const size_t pages = colours.size();
    std::vector<std::string> objects;
    std::string kids;
    for (size_t i = 0; i < pages; ++i) {
        // Objects 1 and 2 are the catalog and the page tree, and each colour then takes two
        // numbers, page before content. Two colours give pages 3 and 5 with contents 4 and 6,
        // which the loop below must push in just that order.
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    }
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    for (size_t i = 0; i < pages; ++i) {
        const std::string content = colours[i] + " rg 0 0 " + box + " re f";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + box + "] /Contents " +
                          std::to_string(4 + 2 * i) + " 0 R >>");
        // The length counts the content alone, without the line breaks that set it off from the
        // keywords.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the position of its "N 0 obj". The first
        // is 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The count includes the free entry 0: two pages make 6 objects and 7 entries.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        // Each entry must be exactly 20 bytes, as readers find an object's entry by multiplying.
        // The space before the line break makes up the last byte.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

#ifdef TALVO_HAVE_HTTPLIB
struct PageServer::Running {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> paths;
};

PageServer::PageServer(const QString& folder) : m_running(std::make_unique<Running>()) {
    Running* running = m_running.get();
    // Stalled answers hold a thread each while their client stays.
    running->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Sees each request before routing, so paths that no file or handler answers are recorded too;
    // Unhandled lets the normal routing go on.
    running->server.set_pre_routing_handler(
        [running](const httplib::Request& request, httplib::Response&) {
            std::lock_guard<std::mutex> lock(running->mutex);
            running->paths.push_back(request.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
    running->server.Get(
        R"(/stall/.*)", [running](const httplib::Request& request, httplib::Response& response) {
            // The size check keeps the subtraction from wrapping round on short paths.
            // "/stall/a.html" is sent as a page, "/stall/a" as an image.
            const bool page = request.path.size() > 5 &&
                              request.path.compare(request.path.size() - 5, 5, ".html") == 0;
            response.set_chunked_content_provider(
                page ? "text/html" : "image/png", [running](size_t, httplib::DataSink& sink) {
                    // Returning false ends the answer. The flag is read on both sides of the
                    // sleep, so a stalled client holds up the shutdown by about half a second at
                    // most.
                    if (running->stopping.load()) {
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    return !running->stopping.load() && sink.write(" ", 1);
                });
        });
    running->server.Get(R"(/auth/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_header("WWW-Authenticate", "Basic realm=\"talvo-test\"");
        response.set_content("<html><body>log-in needed</body></html>", "text/html");
    });
    m_running->server.set_mount_point("/", folder.toStdString());
    // The port is bound before the thread starts, so it is fixed and known by the time url() can
    // be called.
    m_running->port = m_running->server.bind_to_any_port("127.0.0.1");
    m_running->thread = std::thread([this] { m_running->server.listen_after_bind(); });
    waitFor([this] { return m_running->server.is_running(); }, 5000);
}

PageServer::~PageServer() {
    m_running->stopping = true;
    m_running->server.stop();
    m_running->thread.join();
}

std::string PageServer::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_running->port) + "/" + name;
}

int PageServer::requestsFor(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_running->mutex);
    int count = 0;
    for (const std::string& path : m_running->paths) {
        // rfind() at position 0 tests only the beginning: "/a" counts "/a.png" and "/ab/x" but not
        // "/b/a".
        count += path.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}
#endif

}  // namespace talvo::test
