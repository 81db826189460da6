// End to end: the real client under a private X display, a page on another loopback port in
// headless Chromium calling genkey, csr and sign with cross-origin fetches, the PIN typed into
// the client's own PIN window with xdotool, and OpenSSL judging what the page got back.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/x_display.hpp"
#include "harness.hpp"
#include "testing/temp_env.hpp"


namespace {

using namespace std::chrono_literals;
using talv::soft_test::from_base64;
namespace fs = std::filesystem;
using talv::test::Child;
using talv::test::port_open;
using talv::test::read_file;
using talv::test::wait_until;

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

const char* const kPage = R"(<!doctype html>
<html><body><script>
const api = 'http://127.0.0.1:10580';
async function call(path, body) {
  const r = await fetch(api + path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                     body: JSON.stringify(body)});
  // A readable answer is itself the proof that the cross-origin checks passed.
  return {status: r.status, body: await r.json()};
}
(async () => {
  const out = {};
  try {
    out.genkey = await call('/soft/genkey', {name: 'web', alg: 'sm2'});
    out.csr = await call('/soft/csr', {name: 'web', subject: JSON.stringify([{name: 'CN', value: 'web'}]),
                                        encoding: 'pem'});
    out.sign = await call('/soft/sign', {name: 'web', data: btoa('hello from the page'), fmt: 'base64'});
  } catch (e) { out.error = String(e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>
)";

TEST(BrowserPage, GenkeyCsrAndSignWithThePinTypedIntoTheClientWindow) {
    for (const auto* program : {"Xvfb", "xdotool", "chromium", "python3", "openssl"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    const talv::test::TempDir temp;
    const fs::path& home = temp.path();

    talv::test::XDisplay xvfb(home / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << "no X display could be started";

    ASSERT_FALSE(port_open(10580)) << "port 10580 is taken";
    Child client({TALV_CLIENT_EXE},
                 {{"DISPLAY", display},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"XDG_DATA_HOME", (home / "data").string()},
                  {"XDG_CONFIG_HOME", (home / "config").string()},
                  {"TALV_DATA_DIR", (home / "db").string()}},
                 home / "client.log");
    const auto client_log = [&] { return read_file(home / "client.log"); };
    ASSERT_TRUE(wait_until([] { return port_open(10580); }, 60s)) << client_log();

    talv::test::PageServer pages(home / "site", home / "pages.log");
    pages.add_page("index.html", kPage);
    Child browser(talv::test::chromium_command(home / "browser", pages.url("index.html")), {}, home / "browser.log");

    // The genkey call opens the PIN window in set mode: the PIN, then its confirmation.
    std::string window;
    ASSERT_TRUE(wait_until(
        [&] {
            window = run_output(talv::test::xdotool_command(display, "search --onlyvisible --name TALV 2>/dev/null"));
            window = window.substr(0, window.find('\n'));
            return !window.empty();
        },
        90s))
        << client_log() << read_file(home / "browser.log");
    for (const auto* action : {"type --delay 30 2580", "key Return", "type --delay 30 2580", "key Return"}) {
        EXPECT_EQ(std::system(talv::test::xdotool_command(display, "windowfocus --sync " + window + " " + action).c_str()), 0) << action;
        std::this_thread::sleep_for(200ms);
    }

    ASSERT_TRUE(wait_until([&] { return pages.has("result"); }, 90s)) << client_log() << read_file(home / "browser.log");
    const auto result = pages.posted("result");
    ASSERT_TRUE(result.is_object()) << read_file(pages.site() / "result.json");
    ASSERT_FALSE(result.contains("error")) << result.dump();
    for (const auto* call : {"genkey", "csr", "sign"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(result[call].value("status", 0), 200) << result.dump();
    }

    const auto spki = from_base64(result["genkey"]["body"]["data"].value("publicKey", ""));
    const auto signature = from_base64(result["sign"]["body"]["data"].value("signature", ""));
    const std::string message = "hello from the page";
    EXPECT_TRUE(talv::soft_test::sm2_verify(spki, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
                                            signature));
    const auto verified = talv::soft_test::openssl_req_verify(result["csr"]["body"]["data"].value("csr", ""), true);
    EXPECT_EQ(verified.status, 0) << verified.output;

    browser.stop();
    pages.stop();
    client.stop();
    xvfb.stop();
}

}  // namespace
