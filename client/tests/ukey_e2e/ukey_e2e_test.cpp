// The USB-key road end to end: a page in headless Chromium calls the real client's /ukey/ routes
// across origins; the client drives the real sidecar it started from a copy of the staged server/
// folder; the sidecar drives the software token loaded from server/lib/softskf as a vendor library.
// The PIN is typed into the client's own window with xdotool, the token is plugged in and out
// through its control socket, and OpenSSL's command-line tools judge every result.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/pin_window.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using talv::test::Child;
using talv::test::openssl;
using talv::test::port_open;
using talv::test::quoted;
using talv::test::read_file;
using talv::test::run_tool;
using talv::test::token_control;
using talv::test::ToolRun;
using talv::test::wait_until;

constexpr int kApiPort = 10580;
constexpr const char* kDevice = "SoftSKF Demo";
constexpr const char* kVendor = "softskf";
// Neither PIN may show up in any log; both are unlike anything a log line holds by chance.
constexpr const char* kWrongPin = "90317745";
constexpr const char* kRightPin = "e2e58314";
constexpr int kMaxRetries = 6;
constexpr const char* kSignedText = "e2e: signed by the USB key";
constexpr const char* kSealedText = "e2e: sealed for the USB key";

std::string base64_of(std::string_view text) { return codec::base64_encode(codec::bytes_of(text)); }

std::string text_of_base64(const std::string& text) {
    auto bytes = codec::base64_decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not Base64: " + text + ">");
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

using HttpReply = talv::test::ApiReply;

// One GET to the client's API, as a plain HTTP/1.1 exchange with the connection closed after it.
HttpReply api_get(const std::string& target) {
    return talv::test::api_exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n", 20s);
}

// Every file under `dir`, joined (the programs' rolling logs).
std::string read_tree(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) all += read_file(it->path());
    }
    return all;
}

// The page: run 1 (no fragment) walks steps 1 to 8, run 2 (#plug) the hot-plug. It reports each
// part with POST /<name> and waits for the test's answer at /<name>.json.
std::string page_html() {
    std::string page = R"(<!doctype html>
<html><body><script>
const api = 'http://127.0.0.1:10580';
const device = DEVICE;
const q = '?device=' + encodeURIComponent(device);
async function call(method, path, body) {
  const init = {method};
  if (body !== undefined) {
    init.headers = {'Content-Type': 'application/json'};
    init.body = JSON.stringify(body);
  }
  const r = await fetch(api + path, init);
  // A readable answer is itself the proof that the cross-origin checks passed.
  return {status: r.status, body: await r.json()};
})" + std::string(talv::test::kPageExchangeScript) + R"(async function road() {
  const made = {};
  made.devices = await call('GET', '/ukey/devices');
  made.genkey = await call('POST', '/ukey/genkey', {device, alg: 'sm2'});
  made.pubkey = await call('GET', '/ukey/pubkey' + q + '&encoding=pem');
  made.csr = await call('POST', '/ukey/csr',
                        {device, subject: JSON.stringify([{name: 'CN', value: 'e2e'}]), encoding: 'pem'});
  await report('made', made);
  const given = await answer('issued');
  const used = {};
  used.install = await call('POST', '/ukey/install-cert', {device, cert: given.cert, alg: 'sm2'});
  used.cert = await call('GET', '/ukey/cert' + q);
  used.sign = await call('POST', '/ukey/sign', {device, data: given.data, fmt: 'base64'});
  used.decrypt = await call('POST', '/ukey/decrypt', {device, data: given.cipher, signFlag: true});
  await report('used', used);
}
async function plug() {
  await report('removed', {devices: await call('GET', '/ukey/devices')});
  const given = await answer('inserted');
  const back = {};
  back.devices = await call('GET', '/ukey/devices');
  back.sign = await call('POST', '/ukey/sign', {device, data: given.data, fmt: 'base64'});
  await report('signed', back);
}
(location.hash === '#plug' ? plug : road)().catch(e => report('failure', {error: String(e)}));
</script></body></html>
)";
    page.replace(page.find("DEVICE"), 6, Json(kDevice).dump());
    return page;
}

// A POST with a JSON body and, when given, the Origin header a page of that origin sends.
std::string post_text(const std::optional<std::string>& origin, const std::string& target, const Json& body) {
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nContent-Type: application/json\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    const auto text = body.dump();
    return request + "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// That POST, answered on a thread of its own, since a PIN window may hold it.
std::shared_future<HttpReply> post_from(const std::optional<std::string>& origin, const std::string& target,
                                        const Json& body) {
    return std::async(std::launch::async, [request = post_text(origin, target, body)] { return talv::test::api_exchange(request, 120s); })
        .share();
}

class UkeyRoad : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* program : {"Xvfb", "xdotool", "import", "convert", "chromium", "python3", "openssl"}) {
            if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
        }
        home = temp.path();
        app = home / "app";
        log_dir = home / "vekta-logs";
        control_dir = home / "ctl";
        for (const auto& dir : {log_dir, control_dir, home / "data", home / "config", home / "db", home / "judge"}) {
            fs::create_directories(dir);
        }
    }

    // The client and its server/ folder, copied; the sidecar on a port of its own, logging at info.
    void stage_programs() {
        sidecar_port = talv::test::stage_client_copy(app, 2);
        ASSERT_GT(sidecar_port, 0) << "sidecar or demo token not staged beside the client";

        // The staged demo state, with the key pulled out (a loaded state queues no event, an insert
        // does) and the test's PINs.
        const auto state_file = app / "server" / "lib" / "softskf" / "softskf.json";
        Json state = Json::parse(read_file(state_file), nullptr, false);
        ASSERT_TRUE(state.is_object()) << read_file(state_file);
        ASSERT_EQ(state["devices"].size(), 1u);
        auto& device = state["devices"][0];
        ASSERT_EQ(device.value("name", ""), kDevice);
        ASSERT_EQ(device.value("present", false), true);
        ASSERT_EQ(device["applications"].size(), 1u);
        auto& application = device["applications"][0];
        ASSERT_TRUE(application.value("containers", Json::array()).empty());
        device["present"] = false;
        application["user"] = {{"pin", kRightPin}, {"max_retries", kMaxRetries}};
        application["admin"] = {{"pin", kRightPin + std::string("admin")}, {"max_retries", kMaxRetries}};
        write_file(state_file, state.dump(2));
    }

    // The programs staged and `xvfb` taken as the client's display, with port 10580 free: where every
    // road starts.
    void prepare_road(const talv::test::XDisplay& xvfb) {
        stage_programs();
        if (HasFatalFailure()) return;
        display = xvfb.display();
        ASSERT_FALSE(display.empty()) << "no X display could be started";
        ASSERT_FALSE(port_open(kApiPort)) << "port 10580 is taken";
    }

    // The staged key present from the token's start, with a signing key of its own: a sidecar
    // started anew finds it ready to sign (the token keeps what it is given in memory only).
    void give_the_key_a_signer() {
        const auto state_file = app / "server" / "lib" / "softskf" / "softskf.json";
        Json state = Json::parse(read_file(state_file));
        state["devices"][0]["present"] = true;
        state["devices"][0]["applications"][0]["containers"] =
            Json::array({{{"name", "signer"}, {"sm2_sign_key", "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"}}});
        write_file(state_file, state.dump(2));
    }

    // The road prepared on `xvfb` and the client started in `client`, its key ready to sign.
    void start_client_with_a_signer(const talv::test::XDisplay& xvfb, std::optional<Child>& client) {
        prepare_road(xvfb);
        if (HasFatalFailure()) return;
        give_the_key_a_signer();
        start_client_with_the_key(client);
    }

    // The client started in `client` on the prepared road, with the token's key inserted and listed.
    void start_client_with_the_key(std::optional<Child>& client, const std::map<std::string, std::string>& extra_env = {}) {
        auto environment = talv::test::client_environment(home, display, log_dir, control_dir);
        for (const auto& [name, value] : extra_env) environment[name] = value;
        client.emplace(std::vector<std::string>{(app / "talv_client").string()}, environment, home / "client.log");
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket_path()) && port_open(kApiPort); }, 60s)) << diagnostics();
        EXPECT_EQ(token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}}).value("ok", false), true);
        ASSERT_TRUE(wait_until([&] { return lists_device(); }, 20s)) << diagnostics();
    }

    std::string client_output() const { return read_file(home / "client.log"); }
    std::string client_logs() const { return client_output() + read_tree(home / "data" / "talv-client" / "logs"); }
    std::string sidecar_logs() const { return read_tree(log_dir); }
    std::string diagnostics() const {
        return "--- client\n" + client_output() + "--- sidecar\n" + sidecar_logs() + "--- browser\n" +
               read_file(home / "browser.log");
    }
    fs::path socket_path() const { return control_dir / "softskf.sock"; }

    bool lists_device() const {
        auto reply = api_get("/ukey/devices");
        return reply.status == 200 && reply.body["data"] == Json::array({{{"vendor", kVendor}, {"deviceName", kDevice}}});
    }
    bool lists_nothing() const {
        auto reply = api_get("/ukey/devices");
        return reply.status == 200 && reply.body["data"] == Json::array();
    }

    // The visible PIN window, once it is there; the wait ends early once `give_up` holds.
    std::optional<std::string> pin_window(std::chrono::milliseconds limit,
                                          const std::function<bool()>& give_up = [] { return false; }) const {
        return talv::test::find_pin_window(display, limit, give_up);
    }

    void type_pin(const std::string& window, const std::string& pin) const {
        const auto failures = talv::test::press_in_window(display, window, {"type --delay 30 " + pin, "key Return"});
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    // The share of the window's pixels in the background colour of the PIN window's error box.
    double error_box_share(const std::string& window, const fs::path& shot) const {
        if (run_tool(talv::test::x_command(display, "import -window " + window + " " + quoted(shot))).status != 0) return 0;
        const auto mean = run_tool("timeout 30 convert " + quoted(shot) +
                                   " -fill black +opaque '#FFF2F0' -fill white -opaque '#FFF2F0' -format '%[fx:mean]' info:");
        return mean.status == 0 ? std::atof(mean.output.c_str()) : 0;
    }

    // A file of the judge's folder.
    fs::path judge(const std::string& name) const { return home / "judge" / name; }

    // The request of `origin` opens a window (none: it must not), the PIN is typed, and it answers 200.
    testing::AssertionResult through_window(const std::string& origin, const std::string& target, const Json& body) const {
        auto answer = post_from(origin, target, body);
        const auto window = pin_window(60s, [&] { return answer.wait_for(0s) == std::future_status::ready; });
        if (!window) return testing::AssertionFailure() << origin << " " << target << " answered without a PIN window: "
                                                        << answer.get().body.dump();
        type_pin(*window, kRightPin);
        if (answer.wait_for(60s) != std::future_status::ready) return testing::AssertionFailure() << "no answer";
        if (answer.get().status != 200) return testing::AssertionFailure() << answer.get().body.dump();
        if (!wait_until([&] { return !pin_window(0ms); }, 10s)) return testing::AssertionFailure() << "window stays";
        return testing::AssertionSuccess();
    }

    // The sidecar the client started last, from its log line; -1 before the first.
    pid_t sidecar_pid() const {
        static const std::regex started_line("vekta_server 已启动 \\(pid=([0-9]+)\\)");
        const auto output = client_output();
        pid_t pid = -1;
        for (auto it = std::sregex_iterator(output.begin(), output.end(), started_line); it != std::sregex_iterator(); ++it) {
            pid = std::stoi((*it)[1]);
        }
        return pid;
    }

    // SIGTERM ends the client in order, and the sidecar it started last with it.
    testing::AssertionResult ends_in_order(Child& client) const {
        const pid_t sidecar = sidecar_pid();
        if (sidecar <= 0) return testing::AssertionFailure() << "no sidecar was started";
        client.signal(SIGTERM);
        if (client.wait_exit(10s) != std::optional<int>(0)) return testing::AssertionFailure() << "no exit 0\n" << diagnostics();
        if (!wait_until([&] { return ::kill(sidecar, 0) != 0 && errno == ESRCH; }, 5s)) {
            return testing::AssertionFailure() << "sidecar pid " << sidecar << " still there";
        }
        return testing::AssertionSuccess();
    }

    // The main window's USB-key status as the GUI last took it (it starts with none inserted), from
    // the line it logs at debug level on every change.
    std::string gui_ukey_status() const {
        const auto output = client_output();
        const std::string in = "UKey 状态: UKey 已插入", out = "UKey 状态: UKey 未插入";
        const auto last_in = output.rfind(in), last_out = output.rfind(out);
        if (last_in == std::string::npos) return "UKey 未插入";
        return last_out != std::string::npos && last_out > last_in ? "UKey 未插入" : "UKey 已插入";
    }

    talv::test::TempDir temp{"ukey-e2e"};
    fs::path home, app, log_dir, control_dir;
    int sidecar_port = -1;
    std::string display;
};

TEST_F(UkeyRoad, APageDrivesTheUsbKeyThroughTheClientTheSidecarAndTheToken) {
    talv::test::XDisplay xvfb(home / "xvfb.log");
    prepare_road(xvfb);
    if (HasFatalFailure()) return;

    auto environment = talv::test::client_environment(home, display, log_dir, control_dir);
    environment["TALV_LOG"] = "trace";
    Child client({(app / "talv_client").string()}, environment,
                 home / "client.log");

    // The sidecar is up with the token loaded, and the client's first device refresh is done.
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket_path()) && client_output().find("刷新已建会话设备完成") != std::string::npos; }, 60s))
        << diagnostics();
    ASSERT_GT(sidecar_pid(), 0) << client_output();
    ASSERT_TRUE(wait_until([] { return port_open(kApiPort); }, 30s)) << diagnostics();
    EXPECT_TRUE(lists_nothing());

    // Plugged in: device_inserted, then the refresh, fill /ukey/devices.
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return lists_device(); }, 20s)) << diagnostics();
    // The chain answers without a PIN: the fresh token has no container yet.
    const auto no_key = api_get(std::string("/ukey/pubkey?device=SoftSKF%20Demo"));
    EXPECT_EQ(no_key.status, 500) << no_key.body.dump();
    EXPECT_EQ(no_key.body.value("errorCode", ""), "CONTAINER_NOT_FOUND") << no_key.body.dump();

    talv::test::PageServer pages(home / "site", home / "pages.log");
    pages.add_page("index.html", page_html());
    const auto page_done = [&](const std::string& part) {
        return wait_until([&] { return pages.has(part) || pages.has("failure"); }, 60s) && !pages.has("failure");
    };
    std::optional<Child> browser;
    browser.emplace(talv::test::chromium_command(home / "browser", pages.url("index.html")), std::map<std::string, std::string>{},
                    home / "browser.log");

    // Step 2: genkey opens the PIN window. A wrong PIN keeps it open with the token's count.
    auto window = pin_window(60s, [&] { return pages.has("made") || pages.has("failure"); });
    ASSERT_TRUE(window) << diagnostics();
    type_pin(*window, kWrongPin);
    const std::regex incorrect_line("([^\\n]*)PIN incorrect[^\\n]*remaining_retries\\W*([0-9]+)");
    std::smatch incorrect;
    std::string sidecar_text;
    ASSERT_TRUE(wait_until([&] { sidecar_text = sidecar_logs(); return std::regex_search(sidecar_text, incorrect, incorrect_line); }, 20s))
        << diagnostics();
    EXPECT_EQ(std::stoi(incorrect[2]), kMaxRetries - 1) << incorrect[0];
    EXPECT_NE(incorrect[1].str().find("WARN"), std::string::npos) << incorrect[0];
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    EXPECT_TRUE(wait_until([&] { return error_box_share(*window, shots / "pin_incorrect.png") > 0.01; }, 10s))
        << "no error shown in the PIN window";
    EXPECT_EQ(pin_window(1s), window) << "the PIN window closed after a wrong PIN";
    EXPECT_FALSE(pages.has("made"));
    type_pin(*window, kRightPin);

    ASSERT_TRUE(page_done("made")) << pages.posted("failure").dump() << diagnostics();
    const Json made = pages.posted("made");
    for (const auto* call : {"devices", "genkey", "pubkey", "csr"}) {
        EXPECT_EQ(made[call].value("status", 0), 200) << call << ": " << made[call].dump();
    }
    // Step 1.
    EXPECT_EQ(made["devices"]["body"]["data"], Json::array({{{"vendor", kVendor}, {"deviceName", kDevice}}}));
    // Step 2: the key, as Base64 of its DER SubjectPublicKeyInfo.
    const auto spki = codec::base64_decode(made["genkey"]["body"]["data"].value("publicKey", ""));
    ASSERT_TRUE(spki && spki->size() == 91) << made["genkey"].dump();
    write_file(judge("key.der"), std::string(spki->begin(), spki->end()));
    const auto key_pem = openssl("pkey -pubin -inform DER -in " + quoted(judge("key.der")) + " -out " + quoted(judge("key.pem")));
    ASSERT_EQ(key_pem.status, 0) << key_pem.output;
    // Step 3: the same key in PEM.
    const auto exported = codec::pem_decode(made["pubkey"]["body"]["data"].value("publicKey", ""));
    ASSERT_TRUE(exported) << made["pubkey"].dump();
    EXPECT_EQ(exported->label, "PUBLIC KEY");
    EXPECT_EQ(codec::Bytes(exported->bytes.begin(), exported->bytes.end()), *spki);
    // Step 4: a request that OpenSSL verifies, for that key.
    write_file(judge("request.pem"), made["csr"]["body"]["data"].value("csr", ""));
    const auto verified = openssl("req -in " + quoted(judge("request.pem")) + " -noout -verify -vfyopt distid:1234567812345678");
    EXPECT_EQ(verified.status, 0) << verified.output;
    const auto request_key = openssl("req -in " + quoted(judge("request.pem")) + " -noout -pubkey");
    EXPECT_EQ(request_key.output, read_file(judge("key.pem")));

    // Step 5: a test CA of OpenSSL's, SM2 throughout, issues the certificate.
    for (const auto& command : {
             "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + quoted(judge("ca.key")),
             "req -x509 -new -key " + quoted(judge("ca.key")) + " -subj '/CN=e2e test CA' -sm3 -sigopt distid:1234567812345678 -days 1 -out " + quoted(judge("ca.pem")),
             "x509 -req -in " + quoted(judge("request.pem")) + " -CA " + quoted(judge("ca.pem")) + " -CAkey " + quoted(judge("ca.key")) +
                 " -sm3 -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -set_serial 0x5EC0DE42 -days 1 -out " + quoted(judge("cert.pem")),
         }) {
        const auto ran = openssl(command);
        ASSERT_EQ(ran.status, 0) << command << "\n" << ran.output;
    }
    // Step 8's ciphertext: OpenSSL encrypts to the exported key.
    write_file(judge("sealed.txt"), kSealedText);
    const auto sealed = openssl("pkeyutl -encrypt -pubin -inkey " + quoted(judge("key.pem")) + " -in " + quoted(judge("sealed.txt")) +
                                 " -out " + quoted(judge("sealed.bin")));
    ASSERT_EQ(sealed.status, 0) << sealed.output;
    pages.publish("issued", {{"cert", read_file(judge("cert.pem"))},
                             {"data", base64_of(kSignedText)},
                             {"cipher", base64_of(read_file(judge("sealed.bin")))}});

    ASSERT_TRUE(page_done("used")) << pages.posted("failure").dump() << diagnostics();
    const Json used = pages.posted("used");
    for (const auto* call : {"install", "cert", "sign", "decrypt"}) {
        EXPECT_EQ(used[call].value("status", 0), 200) << call << ": " << used[call].dump();
    }
    // Step 5: installed.
    EXPECT_EQ(used["install"]["body"]["data"], Json({{"success", true}}));
    // Step 6: the serial and the subject that OpenSSL reads from the issued certificate.
    const auto serial = openssl("x509 -in " + quoted(judge("cert.pem")) + " -noout -serial");
    const auto subject = openssl("x509 -in " + quoted(judge("cert.pem")) + " -noout -subject -nameopt RFC2253");
    EXPECT_EQ("serial=" + used["cert"]["body"]["data"].value("serialNumber", "") + "\n", serial.output);
    EXPECT_EQ("subject=CN=" + used["cert"]["body"]["data"]["dn"].value("commonName", "") + "\n", subject.output);
    EXPECT_EQ(used["cert"]["body"]["data"]["dn"].value("commonName", ""), "e2e");
    // Step 7: the signature verifies against the exported key.
    const auto judge_signature = [&](const Json& sign, const std::string& name) {
        const auto signature = codec::base64_decode(sign["body"]["data"].value("signature", ""));
        if (!signature) return ToolRun{-1, "not Base64: " + sign.dump()};
        write_file(judge(name), std::string(signature->begin(), signature->end()));
        write_file(judge("signed.txt"), kSignedText);
        return talv::test::openssl_sm2_verify(judge("key.pem"), judge("signed.txt"), judge(name));
    };
    const auto signature_checked = judge_signature(used["sign"], "signature.bin");
    EXPECT_EQ(signature_checked.status, 0) << signature_checked.output;
    // Step 8: the bytes come back.
    EXPECT_EQ(text_of_base64(used["decrypt"]["body"]["data"].value("plaintext", "")), kSealedText);
    browser.reset();

    // Hot-plug: pulled out, the key leaves the list and the client says so.
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "remove"}, {"device", kDevice}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return client_output().find(std::string("设备拔出: ") + kDevice) != std::string::npos; }, 20s))
        << diagnostics();
    ASSERT_TRUE(wait_until([&] { return lists_nothing(); }, 20s)) << diagnostics();
    ASSERT_FALSE(pin_window(0ms)) << "a PIN window is still open";
    browser.emplace(talv::test::chromium_command(home / "browser", pages.url("index.html#plug")), std::map<std::string, std::string>{},
                    home / "browser.log");
    ASSERT_TRUE(page_done("removed")) << pages.posted("failure").dump() << diagnostics();
    EXPECT_EQ(pages.posted("removed")["devices"]["body"]["data"], Json::array());

    // Plugged back in: listed again, and the sidecar forgot the verification, so the next
    // signature asks for the PIN again.
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return lists_device(); }, 20s)) << diagnostics();
    pages.publish("inserted", {{"data", base64_of(kSignedText)}});
    window = pin_window(30s, [&] { return pages.has("signed") || pages.has("failure"); });
    ASSERT_TRUE(window) << "no PIN window after the key came back\n" << diagnostics();
    EXPECT_FALSE(pages.has("signed"));
    type_pin(*window, kRightPin);
    ASSERT_TRUE(page_done("signed")) << pages.posted("failure").dump() << diagnostics();
    const Json back = pages.posted("signed");
    EXPECT_EQ(back["devices"]["body"]["data"], Json::array({{{"vendor", kVendor}, {"deviceName", kDevice}}}));
    EXPECT_EQ(back["sign"].value("status", 0), 200) << back.dump();
    const auto second_checked = judge_signature(back["sign"], "signature-2.bin");
    EXPECT_EQ(second_checked.status, 0) << second_checked.output;
    browser.reset();
    pages.stop();

    // No log holds either PIN: the client's, the sidecar's, and the token's call log.
    const Json calls = token_control(socket_path(), {{"cmd", "call_log"}});
    EXPECT_TRUE(calls.contains("calls")) << calls.dump();
    const std::string logs[] = {client_logs(), sidecar_logs(), calls.dump()};
    for (const auto& text : logs) {
        for (const auto* pin : {kWrongPin, kRightPin}) {
            EXPECT_EQ(text.find(pin), std::string::npos) << "a PIN in a log";
        }
    }

    EXPECT_TRUE(ends_in_order(client));
    xvfb.stop();
}

// Two pages use one USB key: a key verified for one origin is verified again, through its own
// window, for the other. When the token ends its login by itself (0x0A00002D), the refused request
// answers so, and the next request of either page asks for the PIN again and logs the token in anew.
TEST_F(UkeyRoad, EachOriginVerifiesTheKeyAndATokenThatEndedItsLoginAsksAgain) {
    talv::test::XDisplay xvfb(home / "xvfb.log");
    prepare_road(xvfb);
    if (HasFatalFailure()) return;
    std::optional<Child> client;
    start_client_with_the_key(client);
    if (HasFatalFailure()) return;

    const std::string bank = "https://bank.example", shop = "http://127.0.0.1:8080";
    const auto logins = [&] {
        const Json calls = token_control(socket_path(), {{"cmd", "call_log"}})["calls"];
        return std::count_if(calls.begin(), calls.end(), [](const Json& call) {
            return call.value("export", "") == "SKF_VerifyPIN" && call.value("result", -1) == 0;
        });
    };
    const Json sign = {{"device", kDevice}, {"data", base64_of(kSignedText)}, {"fmt", ""}};

    ASSERT_TRUE(through_window(bank, "/ukey/genkey", {{"device", kDevice}, {"alg", "sm2"}})) << diagnostics();
    EXPECT_EQ(post_from(bank, "/ukey/sign", sign).get().status, 200);
    EXPECT_EQ(logins(), 1);
    EXPECT_TRUE(through_window(shop, "/ukey/sign", sign)) << diagnostics();
    EXPECT_EQ(logins(), 2);
    EXPECT_EQ(post_from(shop, "/ukey/sign", sign).get().status, 200);

    // The token ends the login: its next signature is refused with the token's own code.
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "fail"}, {"export", "SKF_ECCSignData"}, {"code", "0x0A00002D"}})
                  .value("ok", false),
              true);
    const auto refused = post_from(bank, "/ukey/sign", sign).get();
    EXPECT_EQ(refused.status, 500) << refused.body.dump();
    EXPECT_EQ(refused.body.value("errorCode", ""), "0x0a00002d") << refused.body.dump();
    EXPECT_EQ(refused.body.value("message", ""), "用户没有登录") << refused.body.dump();
    EXPECT_TRUE(through_window(bank, "/ukey/sign", sign)) << diagnostics();
    EXPECT_TRUE(through_window(shop, "/ukey/sign", sign)) << diagnostics();
    EXPECT_EQ(logins(), 4);
    const auto signature = post_from(bank, "/ukey/sign", sign).get();
    EXPECT_EQ(signature.status, 200) << signature.body.dump();

    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(10s), std::optional<int>(0)) << client_output();
    xvfb.stop();
}

// The key pulled out while its PIN window is open: the window closes at once and the page that
// asked gets DEVICE_NOT_FOUND instead of waiting at a window that can no longer verify anything.
TEST_F(UkeyRoad, AKeyPulledOutWhileItsPinWindowIsOpenTakesTheWindowWithIt) {
    talv::test::XDisplay xvfb(home / "xvfb.log");
    prepare_road(xvfb);
    if (HasFatalFailure()) return;
    std::optional<Child> client;
    start_client_with_the_key(client);
    if (HasFatalFailure()) return;

    auto signing = post_from("https://bank.example", "/ukey/sign",
                             {{"device", kDevice}, {"data", base64_of(kSignedText)}, {"fmt", "base64"}});
    const auto window = pin_window(30s);
    ASSERT_TRUE(window) << diagnostics();
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "remove"}, {"device", kDevice}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return client_output().find(std::string("设备拔出: ") + kDevice) != std::string::npos; }, 20s))
        << diagnostics();
    EXPECT_TRUE(wait_until([&] { return pin_window(0ms) != window; }, 3s)) << "the PIN window of a key pulled out stays open";
    ASSERT_EQ(signing.wait_for(5s), std::future_status::ready) << "the page still waits";
    const auto reply = signing.get();
    EXPECT_EQ(reply.status, 404) << reply.body.dump();
    EXPECT_EQ(reply.body.value("errorCode", ""), "DEVICE_NOT_FOUND") << reply.body.dump();
    EXPECT_EQ(reply.body.value("message", ""), "设备不存在") << reply.body.dump();
    EXPECT_FALSE(pin_window(1s)) << "a PIN window is still open";
}

// A page that sends `request` and leaves after `stay`: its connection is reset, not closed, so the
// client learns of it while the request is anywhere on its way.
void leave_after(const std::string& request, std::chrono::milliseconds stay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kApiPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::this_thread::sleep_for(stay);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
}

// Signatures wait on the sidecar while pages that asked for more leave at every step of their
// requests, the key is pulled and put back and the sidecar is killed: every request ends, the key
// is listed and signs again after each of them, and the client ends in order. While no sidecar
// runs no key is listed, and a route naming it answers that it is not there.
TEST_F(UkeyRoad, ThroughPullsKillsAndPagesThatLeaveTheRoadAlwaysComesBack) {
    constexpr int kWaiting = 4;
    constexpr int kLeaving = 48;
    enum class Then { Nothing, Pull, KillAndHoldDown, Kill };
    // Two kills and the start held back: three restarts in quick succession, as many as the client
    // makes before it gives up.
    const Then rounds[] = {Then::Nothing, Then::Pull, Then::KillAndHoldDown, Then::Nothing, Then::Kill};
    talv::test::XDisplay xvfb(home / "xvfb.log");
    std::optional<Child> client;
    start_client_with_a_signer(xvfb, client);
    if (HasFatalFailure()) return;

    const std::string bank = "https://bank.example";
    const Json sign = {{"device", kDevice}, {"data", base64_of(kSignedText)}, {"fmt", ""}};
    // Waits for the replies, typing the PIN once into every window that opens meanwhile; true when
    // all came within `limit`.
    std::set<std::string> typed_into;
    const auto answered = [&](std::vector<std::shared_future<HttpReply>>& replies, std::chrono::milliseconds limit) {
        return wait_until([&] {
            // A window may close as it is typed into (its key pulled, its page gone): not a failure.
            if (const auto window = pin_window(0ms); window && typed_into.insert(*window).second) {
                talv::test::press_in_window(display, *window, {"type --delay 30 " + std::string(kRightPin), "key Return"});
            }
            return std::all_of(replies.begin(), replies.end(), [](auto& reply) { return reply.wait_for(0s) == std::future_status::ready; });
        }, limit);
    };
    // The key listed, and a signature of the bank's answered 200, through a PIN window when the
    // verification went with the key or the sidecar.
    const auto signs_again = [&]() -> testing::AssertionResult {
        if (!wait_until([&] { return lists_device(); }, 30s)) return testing::AssertionFailure() << "the key is not listed again";
        std::vector<std::shared_future<HttpReply>> signature{post_from(bank, "/ukey/sign", sign)};
        if (!answered(signature, 60s)) return testing::AssertionFailure() << "the signature is not answered";
        if (signature[0].get().status != 200) return testing::AssertionFailure() << signature[0].get().body.dump();
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(signs_again()) << diagnostics();

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> stay(0, 250);
    const auto server_program = app / "server" / "vekta_server";
    for (std::size_t round = 0; round < std::size(rounds); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Pages leave while others' signatures wait on the link. The key is verified for them all,
        // so none waits at a PIN window.
        std::vector<std::shared_future<HttpReply>> waiting;
        for (int i = 0; i < kWaiting; ++i) waiting.push_back(post_from(bank, "/ukey/sign", sign));
        std::vector<std::thread> leaving;
        for (int i = 0; i < kLeaving; ++i) {
            leaving.emplace_back(leave_after, post_text(bank, "/ukey/sign", sign), std::chrono::milliseconds(stay(random)));
        }
        for (auto& thread : leaving) thread.join();
        // The link still serves once they are gone. (A client that stays is ended first, so its
        // requests do not wait out their own limit.)
        std::vector<std::shared_future<HttpReply>> after_them{post_from(bank, "/ukey/sign", sign)};
        if (!answered(after_them, 20s) || after_them[0].get().status != 200) {
            ADD_FAILURE() << "no signature after the pages that left\n" << diagnostics();
            client.reset();
            return;
        }
        // Then the key or the sidecar goes while more signatures are on their way.
        for (int i = 0; i < kWaiting; ++i) waiting.push_back(post_from(bank, "/ukey/sign", sign));
        const pid_t killed = sidecar_pid();
        switch (rounds[round]) {
            case Then::Nothing: break;
            case Then::Pull:
                EXPECT_EQ(token_control(socket_path(), {{"cmd", "remove"}, {"device", kDevice}}).value("ok", false), true);
                ASSERT_TRUE(wait_until([&] { return lists_nothing(); }, 20s)) << diagnostics();
                EXPECT_EQ(token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}}).value("ok", false), true);
                break;
            case Then::KillAndHoldDown: {
                // Its program moved aside, the sidecar is not started again until it is back.
                fs::rename(server_program, fs::path(server_program) += ".aside");
                ASSERT_EQ(::kill(killed, SIGKILL), 0);
                // The list empties at once with the link, and a route naming the key says it is
                // not there, rather than failing on a link that is gone.
                EXPECT_TRUE(wait_until([&] { return lists_nothing(); }, 1s)) << diagnostics();
                const auto genkey = post_from(bank, "/ukey/genkey", {{"device", kDevice}, {"alg", "sm2"}}).get();
                EXPECT_EQ(genkey.status, 404) << genkey.body.dump();
                EXPECT_EQ(genkey.body.value("errorCode", ""), "DEVICE_NOT_FOUND") << genkey.body.dump();
                EXPECT_EQ(genkey.body.value("message", ""), "设备不存在") << genkey.body.dump();
                EXPECT_TRUE(lists_nothing());
                fs::rename(fs::path(server_program) += ".aside", server_program);
                break;
            }
            case Then::Kill:
                ASSERT_EQ(::kill(killed, SIGKILL), 0);
                EXPECT_TRUE(wait_until([&] { return lists_nothing(); }, 1s)) << diagnostics();
                break;
        }
        // Every request ends within its sidecar operation's limit and the PIN window's time.
        if (!answered(waiting, 40s)) {
            ADD_FAILURE() << "requests still waiting\n" << diagnostics();
            client.reset();
            return;
        }
        if (rounds[round] == Then::KillAndHoldDown || rounds[round] == Then::Kill) {
            ASSERT_TRUE(wait_until([&] { return sidecar_pid() != killed; }, 30s)) << diagnostics();
        }
        ASSERT_TRUE(signs_again()) << diagnostics();
    }

    EXPECT_TRUE(ends_in_order(*client));
    xvfb.stop();
}

// The main window's USB-key status follows the link's device list: inserted while a key is listed,
// not inserted once none is, within a second of the list's change, through a restart of the sidecar.
TEST_F(UkeyRoad, TheMainWindowsUsbKeyStatusFollowsTheDeviceList) {
    talv::test::XDisplay xvfb(home / "xvfb.log");
    prepare_road(xvfb);
    if (HasFatalFailure()) return;
    std::optional<Child> client;
    // Seen at debug level: the status the GUI takes.
    start_client_with_the_key(client, {{"TALV_LOG", "debug"}});
    if (HasFatalFailure()) return;
    const auto shows = [&](const char* status) { return wait_until([&] { return gui_ukey_status() == status; }, 1s); };
    EXPECT_TRUE(shows("UKey 已插入")) << diagnostics();

    EXPECT_EQ(token_control(socket_path(), {{"cmd", "remove"}, {"device", kDevice}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return lists_nothing(); }, 20s)) << diagnostics();
    EXPECT_TRUE(shows("UKey 未插入")) << diagnostics();
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return lists_device(); }, 20s)) << diagnostics();
    EXPECT_TRUE(shows("UKey 已插入")) << diagnostics();

    // The sidecar's loss takes the key from the list and the status with it.
    const pid_t killed = sidecar_pid();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(shows("UKey 未插入")) << diagnostics();
    EXPECT_TRUE(lists_nothing());
    // The sidecar started anew loads the token with the key pulled; put in, it is listed again.
    ASSERT_TRUE(wait_until([&] { return sidecar_pid() != killed; }, 30s)) << diagnostics();
    ASSERT_TRUE(wait_until([&] {
        const auto answer = token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}});
        return answer.is_object() && answer.value("ok", false);
    }, 30s)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return lists_device(); }, 20s)) << diagnostics();
    EXPECT_TRUE(shows("UKey 已插入")) << diagnostics();
    EXPECT_TRUE(ends_in_order(*client));
    xvfb.stop();
}

// SIGTERM while the PIN the person typed is still on its way through a slow key: the window's
// verifier waits on the sidecar from a worker thread. The client ends in order well before the
// sidecar call's own limit would have ended that wait, and the page that asked is answered.
TEST_F(UkeyRoad, AStopWhileATypedPinIsBeingVerifiedEndsTheClientInOrder) {
    talv::test::XDisplay xvfb(home / "xvfb.log");
    std::optional<Child> client;
    start_client_with_a_signer(xvfb, client);
    if (HasFatalFailure()) return;

    // The key takes a minute over each PIN.
    EXPECT_EQ(token_control(socket_path(), {{"cmd", "slow"}, {"export", "SKF_VerifyPIN"}, {"ms", 60000}}).value("ok", false), true);
    auto signing = post_from("https://bank.example", "/ukey/sign",
                             {{"device", kDevice}, {"data", base64_of(kSignedText)}, {"fmt", "base64"}});
    const auto window = pin_window(30s);
    ASSERT_TRUE(window) << diagnostics();
    type_pin(*window, kRightPin);
    // The PIN is with the key: two seconds on, the page is still waiting for it.
    ASSERT_NE(signing.wait_for(2s), std::future_status::ready) << signing.get().body.dump();

    // Within 10 s, where the sidecar call's limit is 15 s.
    EXPECT_TRUE(ends_in_order(*client));
    EXPECT_NE(client_output().find("TALVClient 已退出"), std::string::npos) << client_output();
    EXPECT_EQ(signing.wait_for(5s), std::future_status::ready) << "the page still waits";
    xvfb.stop();
}

}  // namespace
