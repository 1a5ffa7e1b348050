/*
 * Fakes that let a test decide when, and with what result, each asynchronous step ends. A call
 * that takes a done callback stores it and returns; nothing more happens until the test runs that
 * callback, through an answer method or straight from the public field, and then the caller's code
 * runs inside the test's own call. Requests stay in public vectors in the order they were made, so
 * an index names one request and answering does not shift the later ones. Other calls are counted
 * or leave their last value to be read back.
 */
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <stdexcept>
#include <vector>

#include "core/web/page_getter.h"
#include "core/web/pdf_document_port.h"
#include "core/web/text_store.h"
#include "core/web/web_view_port.h"

namespace talvo::test {

// A web view that records what it is asked and answers only when the test says so.
class FakeWebView final : public WebViewPort {
  public:
    // loadHtml and loadUrl share this one list, so an index counts both kinds. The field of the
    // other kind stays empty, which tells a test which call was made.
    struct Load {
        QString html;  // loadHtml
        QUrl url;      // loadUrl
        Done done;
    };

    std::vector<Done> inits;
    std::vector<Load> loads;
    QStringList scripts;
    QStringList notices;                        // every notice shown, in order
    QString notice;                             // the notice on screen now ("" when none)
    QString drawn = QStringLiteral("nothing");  // "loading", "page" or "error: <text>"
    int popupRefusals = 0;
    int cacheClears = 0;
    std::function<void(const QString&)> messageHandler;
    std::function<void(RendererEnd, int)> rendererEnded;

    void initialise(Done done) override { inits.push_back(std::move(done)); }
    void refusePopups() override { ++popupRefusals; }
    void loadHtml(const QString& html, Done done) override {
        loads.push_back({html, {}, std::move(done)});
    }
    void loadUrl(const QUrl& url, Done done) override {
        loads.push_back({{}, url, std::move(done)});
    }
    void runScript(const QString& script) override { scripts << script; }
    void clearCache() override { ++cacheClears; }
    void setPageMessageHandler(std::function<void(const QString&)> handler) override {
        messageHandler = std::move(handler);
    }
    void setRendererEndedHandler(std::function<void(RendererEnd, int)> handler) override {
        rendererEnded = std::move(handler);
    }
    void showLoading() override { drawn = QStringLiteral("loading"); }
    void showPage() override { drawn = QStringLiteral("page"); }
    // The prefix keeps an error apart from the other two states in one string, so a single
    // comparison checks both the state and its text.
    void showError(const QString& text) override { drawn = QStringLiteral("error: ") + text; }
    void showNotice(const QString& text) override {
        notices << text;
        notice = text;
    }
    void hideNotice() override { notice.clear(); }

    // The index is for a view that is initialised more than once. at() throws when no such call
    // was made, so answering too early fails the test instead of passing unseen.
    void answerInit(bool ok, std::size_t index = 0) { call(inits.at(index), ok); }
    void answerLoad(std::size_t index, bool ok) { call(loads.at(index).done, ok); }
    void postMessage(const QString& message) {
        if (messageHandler) {
            messageHandler(message);
        }
    }
    // The page's render process ends, as the web engine reports it.
    void endRenderer(RendererEnd how, int exitCode) {
        if (rendererEnded) {
            rendererEnded(how, exitCode);
        }
    }

  private:
    // Throws with a readable message when the caller passed an empty callback, because a test that
    // answers such a call expects a reaction that cannot come.
    static void call(const Done& done, bool ok) {
        if (!done) {
            throw std::logic_error("no report was asked for");
        }
        done(ok);
    }
};

// Answers GET requests when the test says so.
class FakePageGetter final : public PageGetter {
  public:
    struct Request {
        QUrl url;
        std::function<void(const PageAnswer&)> done;
    };
    std::vector<Request> requests;

    void get(const QUrl& url, std::function<void(const PageAnswer&)> done) override {
        requests.push_back({url, std::move(done)});
    }
    void answer(std::size_t index, const PageAnswer& answer) { requests.at(index).done(answer); }

    static PageAnswer ok(const QByteArray& body, const QString& charset = QStringLiteral("utf-8")) {
        return {true, 200, body, charset, {}};
    }
    // The first field is true for a 404 as well: the server did answer. It is false in failure(),
    // where no status exists and the last field carries the error text instead.
    static PageAnswer status(int code) { return {true, code, {}, {}, {}}; }
    static PageAnswer failure() { return {false, 0, {}, {}, QStringLiteral("connection refused")}; }
};

class MemoryTextStore final : public TextStore {
  public:
    QMap<QString, QString> texts;
    int writes = 0;
    QString text(const QString& key) const override { return texts.value(key); }
    // Counts a write even when the value is unchanged, so a test can notice a needless one.
    void setText(const QString& key, const QString& value) override {
        texts[key] = value;
        ++writes;
    }
};

// A PDF document whose opening and renderings the test answers.
class FakePdfDocument final : public PdfDocumentPort {
  public:
    // Holds one callback: a second open() replaces the first, whereas renderings are kept side by
    // side in renders.
    std::function<void(int, const QString&)> openDone;
    QString openedPath;
    struct Render {
        int index;
        std::function<void(const QString&)> done;
    };
    std::vector<Render> renders;
    std::vector<int> shown;
    int closes = 0;

    void open(const QString& filePath,
              std::function<void(int pageCount, const QString& error)> done) override {
        openedPath = filePath;
        openDone = std::move(done);
    }
    void renderPage(int index, std::function<void(const QString& error)> done) override {
        renders.push_back({index, std::move(done)});
    }
    void showPage(int index) override { shown.push_back(index); }
    // Counts the call and leaves the stored callbacks in place, so a test can still deliver a late
    // answer after closing.
    void close() override { ++closes; }
};

}  // namespace talvo::test
