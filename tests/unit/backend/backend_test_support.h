/*
 * Runs backend code against an in-process HTTPS server whose answers each test chooses. SetUp
 * points process-wide state (data folder, settings store, extra CA, configuration) at resources of
 * this fixture, and TearDown closes or resets the store, the CA and the configuration. Schedule
 * pages come from a table that the test fills and the server's handler reads at request time, so a
 * mutex guards it. A page can also hang: its handler then waits on a condition variable that
 * release() signals.
 */
#pragma once

#ifdef TALVO_HAVE_HTTPLIB

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "support/fake_clock.h"
#include "support/https_fake_server.h"
#include "support/qt_test_app.h"
#include "support/test_ca.h"

namespace talvo::test {

using Json = nlohmann::ordered_json;

// A schedule-list page with the given schedule ids (minimal records).
inline std::string schedulePage(std::optional<int> totalPages, const std::vector<std::string>& ids,
                                const std::vector<std::string>& nonSync = {},
                                const Json& softwareUpdate = nullptr) {
    // Ordered JSON writes keys in insertion order. With a total of 2 and the id "s1" the text is
    // {"results":[{"schedule_id":"s1"}],"totalPages":2,"nonSyncScheduleIds":[],"softwareUpdate":null}.
    Json page = Json::object();
    Json results = Json::array();
    for (const auto& id : ids) {
        results.push_back(Json{{"schedule_id", id}});
    }
    page["results"] = results;
    // Without a value the key is left out altogether, not written as null.
    if (totalPages) {
        page["totalPages"] = *totalPages;
    }
    Json unconfirmed = Json::array();
    for (const auto& id : nonSync) {
        unconfirmed.push_back(Json{{"schedule", id}});
    }
    page["nonSyncScheduleIds"] = unconfirmed;
    page["softwareUpdate"] = softwareUpdate;
    return page.dump();
}

// A data folder, a settings store, the test CA trusted, an HTTPS fake backend named in the
// configuration (`baseUrl` = <server>/player/v1/, `cmsUrl` = <server>/cms/v1/), and virtual
// timers.
class BackendFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        Paths::setDataDir(m_dir.path());
        CacheHelper::init(m_dir.filePath(QStringLiteral("settings.json")));
        tls::setExtraCaFile(TestCa::shared().caFile());
        // Started before the settings are filled in, because both URLs there are built from the
        // server's base URL.
        m_server.start();
        AppConfig::Settings settings;
        settings.baseUrl = playerUrl();
        settings.cmsUrl = m_server.baseUrl() + QStringLiteral("/cms/v1/");
        AppConfig::create(settings);
    }

    void TearDown() override {
        // Must come before the server stops: a handler parked in hangUntilReleased() then returns
        // at once instead of sitting out its 20 seconds.
        release();
        m_server.stop();
        CacheHelper::close();
        tls::setExtraCaFile(QString());
        AppConfig::create({});
    }

    QString playerUrl() const { return m_server.baseUrl() + QStringLiteral("/player/v1/"); }

    // Serves the schedule list from a table: page number -> (status, body). Pages missing from
    // the table get 404.
    void servePages() {
        // The handler looks the page up on each request, so setPage() may add or change pages
        // after this call.
        m_server.on("GET", "/player/v1/schedules/content-layouts",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        const std::string page = request.get_param_value("page");
                        std::pair<int, std::string> answer{404, ""};
                        {
                            // The answer is copied out and the lock dropped before any hanging, so
                            // setPage() is not blocked while a page hangs.
                            std::lock_guard lock(m_pagesMutex);
                            const auto found = m_pages.find(page);
                            if (found != m_pages.end()) {
                                answer = found->second;
                            }
                        }
                        // A negative status is the mark setPageHangs() stores, not something to
                        // send.
                        if (answer.first < 0) {
                            hangUntilReleased();
                            return;
                        }
                        response.status = answer.first;
                        response.set_content(answer.second, "application/json");
                    });
    }
    void setPage(const std::string& page, int status, const std::string& body) {
        std::lock_guard lock(m_pagesMutex);
        m_pages[page] = {status, body};
    }
    // The page is accepted and never answered (until the test ends).
    void setPageHangs(const std::string& page) { setPage(page, -1, {}); }

    // Requests for a path, in order.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& request : m_server.requests()) {
            if (request.path == path) {
                out.push_back(request);
            }
        }
        return out;
    }
    std::vector<std::string> pagesAsked() const {
        std::vector<std::string> pages;
        for (const auto& request : requestsTo("/player/v1/schedules/content-layouts")) {
            const auto found = request.query.find("page");
            // A request without a page parameter shows up as "?", so it still counts in the
            // sequence.
            pages.push_back(found == request.query.end() ? "?" : found->second);
        }
        return pages;
    }

    // Lets the event loop run for a short while, for checks that nothing more happens.
    static void settle(int ms = 150) {
        waitFor([] { return false; }, ms);
    }

    void hangUntilReleased() {
        std::unique_lock lock(m_hangMutex);
        // The flag is tested before waiting, so a release that came first is not missed. It is not
        // set back, so pages asked for after release() no longer hang.
        m_hangCondition.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
    }
    void release() {
        std::lock_guard lock(m_hangMutex);
        m_released = true;
        m_hangCondition.notify_all();
    }

    QTemporaryDir m_dir;
    HttpsFakeServer m_server;
    FakeClock m_clock;
    // Declared after m_clock, which it is constructed from; members are built in declaration
    // order.
    FakeTimers m_timers{m_clock};

  private:
    std::mutex m_pagesMutex;
    std::map<std::string, std::pair<int, std::string>> m_pages;
    std::mutex m_hangMutex;
    std::condition_variable m_hangCondition;
    bool m_released = false;
};

}  // namespace talvo::test

#endif  // TALVO_HAVE_HTTPLIB
