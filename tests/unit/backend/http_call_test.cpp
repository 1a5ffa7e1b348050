// The request conventions: address forming, headers, reply texts and time-outs, through a real
// worker thread against an HTTPS fake server.

#ifdef TALVO_HAVE_HTTPLIB

#include "core/backend/http_call.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/backend/network_worker.h"
#include "core/runtime/tls.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::HttpsFakeServer;
using test::TestCa;

TEST(FormAddress, JoinsBaseAndPathAsTextAndReplacesTheQuery) {
    struct Case {
        QString base;
        QString path;
        QList<std::pair<QString, QString>> query;
        QString expected;
    };
    const Case cases[] = {
        {"https://h.example/player/v1/",
         "schedules/content-layouts",
         {{"nextNDays", "2"}, {"page", "1"}, {"limit", "10"}},
         "https://h.example/player/v1/schedules/content-layouts?nextNDays=2&page=1&limit=10"},
        {"https://h.example/player/v1/",
         "devices/deviceInfo/",
         {},
         "https://h.example/player/v1/devices/deviceInfo/"},
        // No separator is added, and a query already in the address gives way to the endpoint's.
        {"https://h.example/cms/v1",
         "auth/refresh-tokens",
         {},
         "https://h.example/cms/v1auth/refresh-tokens"},
        {"https://h.example:8443/x/",
         "page?old=1",
         {{"page", "3"}},
         "https://h.example:8443/x/page?page=3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            http::formAddress(c.base, c.path, c.query).toString(QUrl::FullyEncoded).toStdString(),
            c.expected.toStdString())
            << c.base.toStdString() << " + " << c.path.toStdString();
    }
}

TEST(FormAddress, RefusesAddressesThatAreNotHttps) {
    for (const QString base :
         {"http://h.example/player/v1/", "", "player/v1/", "https:///v1/", "ftp://h.example/"}) {
        EXPECT_THROW(http::formAddress(base, "company-preference"), http::RequestError)
            << base.toStdString();
    }
}

// Runs calls on a real worker thread, as the managers do.
class HttpCallTest : public ::testing::Test {
  protected:
    // The extra CA file is set before a test can start a worker, so that the fake server's
    // certificate can be verified when the call connects.
    void SetUp() override {
        test::qtApp();
        tls::setExtraCaFile(TestCa::shared().caFile());
        m_server.start();
    }
    void TearDown() override {
        // The flag goes up before the server is stopped, so a handler still looping in hang()
        // leaves within about 10 ms instead of running out its 10 seconds. The dripping handler
        // ends its own stream on this flag alone.
        m_release = true;
        m_server.stop();
        tls::setExtraCaFile(QString());
    }

    // The base ends in a slash because formAddress adds none. The method is left at its default,
    // which the first test expects to be GET.
    http::Request request(const QString& path) const {
        http::Request r;
        r.baseUrl = m_server.baseUrl() + "/player/v1/";
        r.path = path;
        r.accessToken = "access-abc";
        return r;
    }

    // Turns the asynchronous call into a plain return value by waiting until the answer callback
    // has filled the result. The request is captured by value because the first lambda runs on the
    // worker's thread, while the second one writes to this stack frame.
    http::Result run(const http::Request& r) {
        NetworkWorker worker("http test");
        std::optional<http::Result> result;
        QObject context;
        worker.call<http::Result>(
            [r](QNetworkAccessManager& nam, std::function<void(http::Result)> answer) {
                http::send(nam, r, answer);
            },
            &context, [&](http::Result value) { result = std::move(value); });
        // ASSERT_TRUE cannot stand here, since it returns without a value and this method has one
        // to return. After 15 seconds without an answer the test is marked as failed and a default
        // Result goes back to the caller.
        EXPECT_TRUE(test::waitFor([&] { return result.has_value(); }, 15000));
        return result.value_or(http::Result{});
    }

    // A handler that accepts and never answers until the test ends.
    HttpsFakeServer::Handler hang() {
        return [this](const httplib::Request&, httplib::Response& response) {
            // The loop is bounded at 1000 rounds of 10 ms, about 10 seconds. That is far above the
            // 300 ms idle limit under test and below the 15 seconds of run(), so a time-out that
            // does not fire shows up as a 200 answer rather than as a stuck test.
            for (int i = 0; i < 1000 && !m_release; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            response.status = 200;
        };
    }

    HttpsFakeServer m_server;
    // Atomic because the test's thread sets it while the server's handlers read it.
    std::atomic<bool> m_release{false};
};

TEST_F(HttpCallTest, SendsTheTwoHeadersAndAJsonBodyWithItsCharset) {
    m_server.respond("PATCH", "/player/v1/schedules/schedule-sync", 200, R"({"ok":true})");
    m_server.respond("GET", "/player/v1/company-preference", 200, "{}");

    http::Request patch = request("schedules/schedule-sync");
    patch.method = http::Method::Patch;
    patch.jsonBody = QByteArray(R"({"scheduleIds":["a"]})");
    EXPECT_TRUE(run(patch).isOk());

    http::Request get = request("company-preference");
    // Clearing the token does not switch the header off; that is done by withAuthorization, which
    // stays at its default here.
    get.accessToken.clear();
    EXPECT_TRUE(run(get).isOk());

    // run() returns after the first answer is in, so the PATCH is recorded before the GET and the
    // indexes below are fixed.
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer access-abc");
    EXPECT_EQ(requests[0].body, R"({"scheduleIds":["a"]})");
    EXPECT_EQ(requests[1].method, "GET");
    // The content type is sent even on a GET without a body, and then without the charset that the
    // PATCH carries.
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // With no token the value is "Bearer " and nothing after it (trailing blanks are not part
    // of a header value on the wire).
    EXPECT_EQ(QString::fromStdString(requests[1].header("Authorization")).trimmed(), "Bearer");
    EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(HttpCallTest, ActivationStyleCallsCarryNoAuthorization) {
    m_server.respond("POST", "/player/v1/devices/activate", 200, "{}");
    http::Request post = request("devices/activate");
    post.method = http::Method::Post;
    // request() has already put a token in, so this flag alone must keep the header away. Compare
    // the empty token above, where the header is still sent.
    post.withAuthorization = false;
    post.jsonBody = QByteArray(R"({"device_system_id":"x"})");
    EXPECT_TRUE(run(post).isOk());
    ASSERT_EQ(m_server.requestCount(), 1u);
    EXPECT_FALSE(m_server.requests()[0].headers.count("Authorization"));
}

// A 200 gives its body as the reply text, even when that body is empty. The other statuses give
// their number and drop the body: 404 with "not here" becomes "404", and 204 becomes "204"
// although it is a success code.
TEST_F(HttpCallTest, StatusesBecomeTheirReplyTexts) {
    struct Case {
        int status;
        std::string body;
        QString reply;
    };
    const Case cases[] = {
        {200, R"({"results":[]})", R"({"results":[]})"},
        {200, "", ""},
        {401, R"({"code":401})", "401"},
        {404, "not here", "404"},
        {500, "", "500"},
        {502, "<html>bad gateway</html>", "502"},
        {204, "", "204"},
    };
    for (const Case& c : cases) {
        m_server.respond("GET", "/player/v1/company-preference", c.status, c.body);
        const http::Result result = run(request("company-preference"));
        // Even a 500 counts as Answered, because the kind tells whether an HTTP answer came in,
        // not whether it was a good one. The two reply texts differ for socket failures, so here
        // they must agree.
        EXPECT_EQ(result.kind, http::Result::Kind::Answered) << c.status;
        EXPECT_EQ(result.replyText(), c.reply) << c.status;
        EXPECT_EQ(result.replyTextWithoutSocketFailure(), c.reply) << c.status;
    }
}

TEST_F(HttpCallTest, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    HttpsFakeServer other;
    other.start();
    // The other server would answer 200, so a redirect that was followed would turn up as a
    // success below.
    other.respond("GET", "/player/v1/company-preference", 200, "{}");
    m_server.on(
        "GET", "/player/v1/company-preference",
        [&other](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other.baseUrl().toStdString() + "/player/v1/company-preference");
        });
    const http::Result result = run(request("company-preference"));
    EXPECT_FALSE(result.isOk());
    // A failed result alone would not prove the point: the token could have been sent and the
    // answer then refused. The count shows that no request arrived there.
    EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(HttpCallTest, ARefusedConnectionIsASocketFailure) {
    // Listening without naming a port lets the system pick a free one. Once the probe is closed, a
    // connection to that port is refused at once, with no time-out involved.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();  // nothing listens there any more

    http::Request r = request("company-preference");
    r.baseUrl = QStringLiteral("https://localhost:%1/player/v1/").arg(port);
    const http::Result result = run(r);
    EXPECT_EQ(result.kind, http::Result::Kind::SocketFailure) << result.detail.toStdString();
    EXPECT_EQ(result.replyText(), "no_internet");
    EXPECT_EQ(result.replyTextWithoutSocketFailure(), "error");
}

TEST_F(HttpCallTest, AServerThatNeverAnswersIsCutOffByTheIdleTimeout) {
    m_server.on("GET", "/player/v1/company-preference", hang());
    http::Request r = request("company-preference");
    // The first value is the idle limit and the second the total limit. The handler sends nothing,
    // so the idle limit of 300 ms is what runs out.
    r.timeouts = {300ms, 0ms};
    const http::Result result = run(r);
    EXPECT_EQ(result.kind, http::Result::Kind::SocketFailure);
    EXPECT_EQ(result.replyText(), "no_internet");
}

TEST_F(HttpCallTest, AnAnswerThatDripsForeverIsCutOffByTheTotalTimeout) {
    m_server.on("GET", "/player/v1/company-preference",
                [this](const httplib::Request&, httplib::Response& response) {
                    response.set_chunked_content_provider("application/json",
                                                          [this](size_t, httplib::DataSink& sink) {
                                                              std::this_thread::sleep_for(50ms);
                                                              sink.write(" ", 1);
                                                              return !m_release.load();
                                                          });
                });
    http::Request r = request("company-preference");
    // A blank arrives about every 50 ms, so the idle limit of 1000 ms keeps being pushed back. The
    // total of 600 ms has to end the call.
    r.timeouts = {1000ms, 600ms};
    const http::Result result = run(r);
    EXPECT_EQ(result.kind, http::Result::Kind::SocketFailure);
    // About a dozen blanks can have come in by then; the result must not hand them out as a body.
    EXPECT_TRUE(result.body.isEmpty());
}

TEST_F(HttpCallTest, ABodyThatBreaksOffIsNeverASuccess) {
    m_server.on("GET", "/player/v1/company-preference",
                [](const httplib::Request&, httplib::Response& response) {
                    response.set_content_provider(
                        1000, "application/json",
                        [](size_t offset, size_t, httplib::DataSink& sink) {
                            if (offset > 0) {
                                return false;  // closes the connection mid-body
                            }
                            // These 13 bytes are sent under an announced length of 1000, so the
                            // client has seen a 200 and the start of a body before the connection
                            // breaks. Judging by the status alone would pass the fragment on as a
                            // reply.
                            sink.write("{\"signedUrl\":", 13);
                            return true;
                        });
                });
    const http::Result result = run(request("company-preference"));
    EXPECT_FALSE(result.isOk());
    EXPECT_NE(result.replyText(), "{\"signedUrl\":");
    EXPECT_EQ(result.replyText(), "no_internet") << result.detail.toStdString();
}

TEST_F(HttpCallTest, AnUntrustedCertificateIsAnErrorNotNoInternet) {
    HttpsFakeServer untrusted(TestCa::shared().untrustedLocalhost());
    untrusted.start();
    untrusted.respond("GET", "/player/v1/company-preference", 200, "{}");
    http::Request r = request("company-preference");
    r.baseUrl = untrusted.baseUrl() + "/player/v1/";
    const http::Result result = run(r);
    // This server is up and would answer 200, so the certificate is what stops the call. It must
    // be told apart from a lost connection: Failure gives "error", SocketFailure gives
    // "no_internet".
    EXPECT_EQ(result.kind, http::Result::Kind::Failure);
    EXPECT_EQ(result.replyText(), "error");
}

TEST_F(HttpCallTest, AnAnswerLargerThanTheLimitIsAnError) {
    m_server.respond("GET", "/player/v1/company-preference", 200, std::string(5000, 'x'));
    http::Request r = request("company-preference");
    // The body of 5000 bytes is five times the limit. The reply is neither a shortened body nor
    // the status number.
    r.maxBodyBytes = 1000;
    EXPECT_EQ(run(r).replyText(), "error");
}

TEST_F(HttpCallTest, ARequestThatCannotBeBuiltAnswersErrorWithoutSending) {
    http::Request r = request("company-preference");
    // formAddress throws for such a base. Through send() the refusal has to come back as an
    // ordinary answer, or run() would wait out its 15 seconds.
    r.baseUrl = "http://localhost:1/player/v1/";
    EXPECT_EQ(run(r).replyText(), "error");
    EXPECT_EQ(m_server.requestCount(), 0u);
}

TEST_F(HttpCallTest, EndingTheWorkerAbortsItsCallAndDropsTheAnswer) {
    m_server.on("GET", "/player/v1/company-preference", hang());
    bool answered = false;
    // The context and the flag live outside the block, so they outlast the worker. A late answer
    // would still find its receiver and be noticed.
    QObject context;
    {
        NetworkWorker worker("ended early");
        const http::Request r = request("company-preference");
        worker.call<http::Result>(
            [r](QNetworkAccessManager& nam, std::function<void(http::Result)> answer) {
                http::send(nam, r, answer);
            },
            &context, [&](http::Result) { answered = true; });
        // Waiting for the server to see the request makes sure the call is under way when the
        // block ends and destroys the worker.
        ASSERT_TRUE(m_server.waitForRequests(1));
    }
    // The condition is never true, so this waits the full 200 ms and gives an answer that was
    // already queued the time to arrive.
    test::waitFor([] { return false; }, 200);
    EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace talvo

#endif  // TALVO_HAVE_HTTPLIB
