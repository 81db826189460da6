// A write route's time limit as a page meets it in both browsers: the real client, its limit
// shortened, a page of another loopback port whose POST waits at a PIN window nobody answers, and
// the page's fetch in headless Chromium and in headless Firefox. The page must get the limit's
// answer once: a browser that sends the request again by itself (as both do after a 408) shows the
// user a second window and the page an answer only later, or never.
//
// Firefox is started on the page by its command line, with a fresh profile of its own whose prefs
// keep it from phoning home or showing first-run pages (its own small driver, kept in this file).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "api_server/router.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using talv::test::Child;
using talv::test::port_open;
using talv::test::read_file;
using talv::test::wait_until;

constexpr auto kWriteLimit = 2000ms;

// Reports the answer of one POST /soft/genkey (tagged by the page's #fragment in its query, so
// that the client's log tells the browsers apart), or what the fetch threw.
const char* const kTimeLimitPage = R"(<!doctype html>
<html><body><script>
(async () => {
  const tag = location.hash.slice(1);
  const out = {};
  const started = Date.now();
  try {
    const r = await fetch('http://127.0.0.1:10580/soft/genkey?browser=' + tag,
                          {method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify({name: 'limit-' + tag, alg: 'sm2'})});
    out.status = r.status;
    out.body = await r.text();
  } catch (e) { out.error = String(e); }
  out.ms = Date.now() - started;
  await fetch('/result-' + tag, {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>
)";

std::vector<std::string> limit_chromium_on(const fs::path& profile, const std::string& url) {
    std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-first-run",
                                     "--user-data-dir=" + profile.string()};
    // Its sandbox refuses to run as root, and only there.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back(url);
    return argv;
}

std::vector<std::string> limit_firefox_on(const fs::path& profile, const std::string& url) {
    fs::create_directories(profile);
    std::ofstream(profile / "user.js") << R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
)";
    return {"firefox-esr", "--headless", "--no-remote", "--profile", profile.string(), url};
}

// How many requests for `uri` the client has begun to handle, from its log files under `home`.
int requests_seen(const fs::path& home, const std::string& uri) {
    const std::string line = "started processing request method=POST uri=" + uri + " ";
    int seen = 0;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(home / "data" / "talv-client" / "logs", ec)) {
        const auto text = read_file(file.path());
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++seen;
    }
    return seen;
}

TEST(BrowserPage, AWriteRouteAtItsTimeLimitAnswersThePageOnceInBothBrowsers) {
    if (!talv::test::have_program("python3")) GTEST_SKIP() << "python3 missing";
    const talv::test::TempDir temp;
    const fs::path& home = temp.path();
    ASSERT_GE(talv::test::stage_client_copy(home / "app"), 0) << "no staged sidecar";
    ASSERT_FALSE(port_open(talv::test::kClientApiPort)) << "port 10580 is taken";
    auto environment = talv::test::client_environment(home, "", home / "sidecar-logs", home / "control");
    environment.erase("DISPLAY");
    // No display: the PIN window opens where nobody can answer it.
    environment["QT_QPA_PLATFORM"] = "offscreen";
    environment["TALV_TEST_WRITE_LIMIT_MS"] = std::to_string(kWriteLimit.count());
    environment["TALV_LOG"] = "info,talv_client::api_server::request=debug";
    Child client({(home / "app" / "talv_client").string()}, environment, home / "client.log");
    const auto client_log = [&] { return read_file(home / "client.log"); };
    ASSERT_TRUE(wait_until([] { return port_open(talv::test::kClientApiPort); }, 60s)) << client_log();

    talv::test::PageServer pages(home / "site", home / "pages.log");
    pages.add_page("index.html", kTimeLimitPage);

    struct Case {
        const char* browser;
        const char* program;
        std::vector<std::string> (*command)(const fs::path&, const std::string&);
    };
    const Case cases[] = {{"chromium", "chromium", limit_chromium_on}, {"firefox", "firefox-esr", limit_firefox_on}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser);
        if (!talv::test::have_program(c.program)) {
            ADD_FAILURE() << c.program << " missing";
            continue;
        }
        const std::string tag = c.browser;
        const auto browser_log = home / (tag + ".log");
        Child browser(c.command(home / ("profile-" + tag), pages.url("index.html#" + tag)), {{"MOZ_HEADLESS", "1"}},
                      browser_log);
        // A browser that sends the request again does so before its fetch settles: once the page has
        // its answer, every request the fetch made has been seen.
        ASSERT_TRUE(wait_until([&] { return pages.has("result-" + tag); }, 90s)) << client_log() << read_file(browser_log);
        const auto result = pages.posted("result-" + tag);
        ASSERT_TRUE(result.is_object()) << read_file(pages.site() / ("result-" + tag + ".json"));
        EXPECT_FALSE(result.contains("error")) << result.dump();
        EXPECT_EQ(result.value("status", 0), talv::api_server::kTimeLimitStatus) << result.dump();
        EXPECT_EQ(result.value("body", std::string("-")), "") << result.dump();
        // One window's limit, not two.
        EXPECT_GE(result.value("ms", 0), kWriteLimit.count() - 100) << result.dump();
        EXPECT_LT(result.value("ms", 0), 2 * kWriteLimit.count()) << result.dump();
        EXPECT_EQ(requests_seen(home, "/soft/genkey?browser=" + tag), 1) << client_log();
        browser.stop();
    }
    pages.stop();
    client.stop();
}

}  // namespace
