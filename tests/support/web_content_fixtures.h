#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

namespace talvo::test {

// Writes `text` as the whole file; false when it cannot.
bool writeTextFile(const QString& path, const std::string& text);

// A PDF of one page per colour ("r g b", each 0-1), each page `width` x `height` points filled
// with it.
std::string pdfOfColours(const std::vector<std::string>& colours, int width = 300,
                         int height = 200);

#ifdef TALVO_HAVE_HTTPLIB
// Serves the files of a folder over plain HTTP on loopback (web views check certificates
// themselves, so test pages come without TLS). Two kinds of address need no file:
// - "/stall/<name>" answers 200 and then sends one byte every half second for ever, so a page
//   with such a resource never finishes loading (and a download of it never ends); it stops when
//   the client goes or the server stops;
// - "/auth/<name>" asks for a log-in (401 with a Basic challenge).
class PageServer {
  public:
    explicit PageServer(const QString& folder);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // The address of a file of the folder (or of "stall/..." and "auth/...").
    std::string url(const std::string& name) const;
    // Requests received for paths that start with `prefix`.
    int requestsFor(const std::string& prefix) const;

  private:
    struct Running;
    std::unique_ptr<Running> m_running;
};
#endif

}  // namespace talvo::test
