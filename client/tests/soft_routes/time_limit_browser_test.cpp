// A write route's time limit as a page meets it in both browsers: the real client, its limit
// shortened, a page of another loopback port whose POST waits at a PIN window nobody answers, and
// the page's fetch in headless Chromium and in headless Firefox. The page must get the limit's
// answer once: a browser that sends the request again by itself (as both do after a 408) shows the
// user a second window and the page an answer only later, or never.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "api_server/router.hpp"
#include "testing/firefox.hpp"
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

// A browser showing a page, until it goes.
struct ShownPage {
    std::shared_ptr<void> browser;
    fs::path log;         // what the browser wrote
    std::string failure;  // why it shows no page; empty when it does
};

ShownPage show_in_chromium(const fs::path& folder, const std::string& url) {
    fs::create_directories(folder);
    const auto log = folder / "chromium.log";
    auto chromium = std::make_shared<Child>(talv::test::chromium_command(folder / "profile", url),
                                            std::map<std::string, std::string>{}, log);
    return {std::move(chromium), log, ""};
}

ShownPage show_in_firefox(const fs::path& folder, const std::string& url) {
    auto firefox = std::make_shared<talv::test::Firefox>(talv::test::FirefoxOptions{.folder = folder});
    const bool opened = !firefox->open(url).empty();
    return {firefox, folder / "firefox.log", opened ? "" : "no page: " + firefox->failure()};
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
        ShownPage (*show)(const fs::path& folder, const std::string& url);
    };
    const Case cases[] = {{"chromium", "chromium", show_in_chromium},
                          {"firefox", talv::test::kFirefoxProgram, show_in_firefox}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser);
        if (!talv::test::have_program(c.program)) {
            ADD_FAILURE() << c.program << " missing";
            continue;
        }
        const std::string tag = c.browser;
        auto shown = c.show(home / tag, pages.url("index.html#" + tag));
        ASSERT_EQ(shown.failure, "");
        // A browser that sends the request again does so before its fetch settles: once the page has
        // its answer, every request the fetch made has been seen.
        ASSERT_TRUE(wait_until([&] { return pages.has("result-" + tag); }, 90s)) << client_log() << read_file(shown.log);
        const auto result = pages.posted("result-" + tag);
        ASSERT_TRUE(result.is_object()) << read_file(pages.site() / ("result-" + tag + ".json"));
        EXPECT_FALSE(result.contains("error")) << result.dump();
        EXPECT_EQ(result.value("status", 0), talv::api_server::kTimeLimitStatus) << result.dump();
        EXPECT_EQ(result.value("body", std::string("-")), "") << result.dump();
        // One window's limit, not two.
        EXPECT_GE(result.value("ms", 0), kWriteLimit.count() - 100) << result.dump();
        EXPECT_LT(result.value("ms", 0), 2 * kWriteLimit.count()) << result.dump();
        EXPECT_EQ(requests_seen(home, "/soft/genkey?browser=" + tag), 1) << client_log();
        shown.browser.reset();
    }
    pages.stop();
    client.stop();
}

}  // namespace
