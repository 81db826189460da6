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
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/pin_window.hpp"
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

// The calls run in order because csr and sign need the identity that genkey makes. An exception
// lands in out.error and is still posted, so the test fails with a reason and not by running out
// of time. The result goes to the page's own server through a relative path, while the API calls
// cross to another origin; their JSON content type makes the browser send a preflight first.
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

// The client on `display`, with every folder it writes under `home` and its output in client.log there.
Child start_client(const fs::path& home, const std::string& display) {
    // The xcb platform makes the window a real X window, which xdotool can find and type into.
    // Separate data, config, runtime and database folders keep the run away from the files of the
    // user who starts it.
    return Child({TALV_CLIENT_EXE},
                 {{"DISPLAY", display},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"XDG_DATA_HOME", (home / "data").string()},
                  {"XDG_CONFIG_HOME", (home / "config").string()},
                  {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                  {"TALV_DATA_DIR", (home / "db").string()}},
                 home / "client.log");
}

TEST(BrowserPage, GenkeyCsrAndSignWithThePinTypedIntoTheClientWindow) {
    // These are programs of the machine, not of the build, so a missing one skips the test and
    // does not fail it.
    for (const auto* program : {"Xvfb", "xdotool", "chromium", "python3", "openssl"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    const talv::test::TempDir temp;
    const fs::path& home = temp.path();

    talv::test::XDisplay xvfb(home / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << "no X display could be started";

    // The page has this port written into it. If another program held it, the wait below would
    // succeed at once and the page would talk to the wrong server.
    ASSERT_FALSE(port_open(10580)) << "port 10580 is taken";
    Child client = start_client(home, display);
    const auto client_log = [&] { return read_file(home / "client.log"); };
    // An open port is the sign that the client is ready; the browser must not start earlier, or
    // its first fetch would be refused. The log is read only when the wait fails.
    ASSERT_TRUE(wait_until([] { return port_open(10580); }, 60s)) << client_log();

    talv::test::PageServer pages(home / "site", home / "pages.log");
    pages.add_page("index.html", kPage);
    // The browser gets no PIN and no display name: it only runs the script, and the typing goes to
    // the client's window.
    Child browser(talv::test::chromium_command(home / "browser", pages.url("index.html")), {}, home / "browser.log");

    // The genkey call opens the PIN window in set mode: the PIN, then its confirmation.
    const auto window = talv::test::find_pin_window(display, 90s);
    // Both logs are printed because a missing window can come from either side: the page may not
    // have called, or the client may not have answered.
    ASSERT_TRUE(window) << client_log() << read_file(home / "browser.log");
    // The PIN is typed twice, each time followed by Return, and the delay leaves 30 milliseconds
    // between keys. Both entries must be the same.
    const auto failures =
        talv::test::press_in_window(display, *window, {"type --delay 30 2580", "key Return", "type --delay 30 2580", "key Return"});
    EXPECT_TRUE(failures.empty()) << (failures.empty() ? std::string() : failures.front());

    // The page posts once, after its last call, so the arrival of the result means that all its
    // calls have ended.
    ASSERT_TRUE(wait_until([&] { return pages.has("result"); }, 90s)) << client_log() << read_file(home / "browser.log");
    const auto result = pages.posted("result");
    // Checked before contains() and the lookups below, which expect an object; on failure the raw
    // text of the post is shown.
    ASSERT_TRUE(result.is_object()) << read_file(pages.site() / "result.json");
    ASSERT_FALSE(result.contains("error")) << result.dump();
    for (const auto* call : {"genkey", "csr", "sign"}) {
        SCOPED_TRACE(call);
        // value() falls back to 0 when the status is missing, which fails the comparison instead
        // of throwing.
        EXPECT_EQ(result[call].value("status", 0), 200) << result.dump();
    }

    // The public key from genkey is the reference for the signature check: sign returns only a
    // signature, and it must match the identity made before.
    const auto spki = from_base64(result["genkey"]["body"]["data"].value("publicKey", ""));
    const auto signature = from_base64(result["sign"]["body"]["data"].value("signature", ""));
    const std::string message = "hello from the page";
    // These are the bytes the page passed through btoa, so the client must sign the decoded text
    // and not its Base64 form.
    EXPECT_TRUE(talv::soft_test::sm2_verify(spki, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
                                            signature));
    // The flag picks SM2, which makes openssl use the distinguishing identifier the request was
    // signed with.
    const auto verified = talv::soft_test::openssl_req_verify(result["csr"]["body"]["data"].value("csr", ""), true);
    EXPECT_EQ(verified.status, 0) << verified.output;

    // The display goes last, because the client still has its window system connection open until
    // it stops.
    browser.stop();
    pages.stop();
    client.stop();
    xvfb.stop();
}

// Two pages of two origins use one identity: the page that made it types its PIN once and signs
// again without a window; the other page's signature opens a window of its own, which names that
// page, and goes on only once the user has typed the PIN there. Requests of the opaque origin
// "null" ask every time.
const char* const kTwoOriginsPage = R"(<!doctype html>
<html><body><script>
const post = (path, body) =>
  fetch('http://127.0.0.1:10580' + path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                          body: JSON.stringify(body)})
    .then(async r => ({status: r.status, body: await r.json()}));
const made = location.hash === '#other' ? Promise.resolve(undefined) : post('/soft/genkey', {name: 'shared', alg: 'sm2'});
made.then(async genkey => ({genkey, sign: await post('/soft/sign', {name: 'shared', fmt: '',
                                                                     data: btoa('signed by ' + location.origin)})}))
  .catch(e => ({error: String(e)}))
  .then(out => fetch('/result', {method: 'POST', body: JSON.stringify(out)}));
</script></body></html>
)";

// Runs the same page from two servers against one client. The first page makes the identity and
// signs, the second only signs, and then bare HTTP requests come with the origin "null". The
// client stays up throughout, so whatever it remembers of the first PIN is there to be misused by
// the later askers.
TEST(BrowserPage, APinTypedForOnePageUnlocksNothingForAPageOfAnotherOrigin) {
    for (const auto* program : {"Xvfb", "xdotool", "import", "chromium", "python3"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    const talv::test::TempDir temp;
    const fs::path& home = temp.path();
    talv::test::XDisplay xvfb(home / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << "no X display could be started";
    ASSERT_FALSE(port_open(talv::test::kClientApiPort)) << "port 10580 is taken";
    Child client = start_client(home, display);
    // Read anew at each call, so a failure prints the logs as they stand at that moment.
    const auto diagnostics = [&] { return read_file(home / "client.log") + read_file(home / "browser.log"); };
    ASSERT_TRUE(wait_until([] { return port_open(talv::test::kClientApiPort); }, 60s)) << diagnostics();
    const auto type_pin = [&](const std::string& window, const std::vector<std::string>& actions) {
        const auto failures = talv::test::press_in_window(display, window, actions);
        EXPECT_TRUE(failures.empty()) << failures.front();
    };

    // The first page makes the identity (the window asks for a new PIN twice) and signs without
    // another window.
    talv::test::PageServer first(home / "first", home / "first.log");
    // Without a fragment in its address, the page calls genkey before sign.
    first.add_page("index.html", kTwoOriginsPage);
    std::optional<Child> browser;
    browser.emplace(talv::test::chromium_command(home / "browser-1", first.url("index.html")),
                    std::map<std::string, std::string>{}, home / "browser.log");
    // The predicate reports that the page has already posted, in which case waiting longer for a
    // window is pointless.
    auto window = talv::test::find_pin_window(display, 90s, [&] { return first.has("result"); });
    ASSERT_TRUE(window) << diagnostics();
    // One window takes new PIN and confirmation. The signature that follows in the same page gets
    // no typing here, so if it asked again the wait below would run out.
    type_pin(*window, {"type --delay 30 2580", "key Return", "type --delay 30 2580", "key Return"});
    ASSERT_TRUE(wait_until([&] { return first.has("result"); }, 90s)) << diagnostics();
    const auto made = first.posted("result");
    EXPECT_EQ(made["genkey"].value("status", 0), 200) << made.dump();
    EXPECT_EQ(made["sign"].value("status", 0), 200) << made.dump();
    // Kept for the second page, whose signature is checked against this key: that shows both pages
    // used the same identity.
    const auto spki = from_base64(made["genkey"]["body"]["data"].value("publicKey", ""));
    // Ends the first browser; the next one starts with a profile folder of its own and shares no
    // browser state with it.
    browser.reset();

    // The second page's signature waits for a window of its own.
    talv::test::PageServer second(home / "second", home / "second.log");
    second.add_page("index.html", kTwoOriginsPage);
    // The fragment makes the page skip genkey. The first server is still running, so the second
    // one listens on another port, and a different port is a different origin.
    browser.emplace(talv::test::chromium_command(home / "browser-2", second.url("index.html#other")),
                    std::map<std::string, std::string>{}, home / "browser.log");
    window = talv::test::find_pin_window(display, 90s, [&] { return second.has("result"); });
    // If the page has posted already, its reply is printed, since that is the signature made
    // without asking; otherwise the logs are.
    ASSERT_TRUE(window) << "the other page signed without a PIN window: "
                        << (second.has("result") ? second.posted("result").dump() : diagnostics());
    // With the window open and nothing typed, the signature must still be waiting.
    EXPECT_FALSE(second.has("result"));
    // Under the working directory and not under the temporary home, so the picture is found apart
    // from the run's other files.
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    // Only the exit status of the capture is checked; what the window shows is left for a person
    // to look at.
    EXPECT_EQ(talv::test::run_tool(talv::test::x_command(display, "import -window " + *window + " " +
                                                         talv::test::quoted(shots / "pin_other_origin.png")))
                  .status,
              0);
    // Typed once, without a confirmation: the identity exists, so the window asks for its PIN and
    // not for a new one.
    type_pin(*window, {"type --delay 30 2580", "key Return"});
    ASSERT_TRUE(wait_until([&] { return second.has("result"); }, 90s)) << diagnostics();
    const auto signed_there = second.posted("result");
    ASSERT_EQ(signed_there["sign"].value("status", 0), 200) << signed_there.dump();
    // location.origin has no slash at the end but url("") has one, so the last character is cut
    // off before the texts can match.
    const std::string message = "signed by " + second.url("").substr(0, second.url("").size() - 1);
    EXPECT_TRUE(talv::soft_test::sm2_verify(
        spki, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
        from_base64(signed_there["sign"]["body"]["data"].value("signature", ""))));
    browser.reset();

    // The opaque origin keeps nothing: each of its requests asks.
    const std::string body = R"({"name":"shared","data":"YWJj","fmt":""})";
    // The second round is the point: the PIN typed in the first must not have unlocked anything
    // for "null".
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The request is answered only after the PIN is typed, so it needs a thread of its own
        // while this one does the typing. Should an assertion leave the loop early, the future's
        // destructor waits for that thread, which the exchange's limit of 120 seconds keeps
        // finite.
        auto answer = std::async(std::launch::async, [&] {
            return talv::test::api_exchange(
                "POST /soft/sign HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nOrigin: null\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                120s);
        });
        // Waiting 0 seconds only asks whether the answer is there already, without blocking the
        // search.
        window = talv::test::find_pin_window(
            display, 60s, [&] { return answer.wait_for(0s) == std::future_status::ready; });
        ASSERT_TRUE(window) << "a request of the opaque origin signed without a PIN window";
        type_pin(*window, {"type --delay 30 2580", "key Return"});
        // Checked before get(), which would wait with no limit of its own.
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(answer.get().status, 200);
        // The old window must be gone before the next round, or the search there could find it and
        // take it for a new one.
        ASSERT_TRUE(wait_until([&] { return !talv::test::find_pin_window(display, 0ms); }, 10s));
    }
    // Every browser has ended by now, so the page servers can go; the client stops before the
    // display it draws on.
    first.stop();
    second.stop();
    client.stop();
    xvfb.stop();
}

}  // namespace
