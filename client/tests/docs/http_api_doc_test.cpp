// docs/http-api.md, run: every example request of the document goes to a real client (a copy of the
// program with the staged sidecar and demo token, under a private X display), and its answer is held
// against the document's: status, envelope, keys and types at every level, every fixed value, and the
// varying ones by their form. The PINs are typed into the client's window; OpenSSL's tools issue the
// certificates the requests ask for and verify the signatures. The document's scripts run in headless
// Chromium and in headless Firefox ESR, in the pages a developer's users meet: of public sites the user
// allowed, blocked or never answered, in frames, over plain http and on this machine, with the client
// running and stopped; Firefox's question is answered as its user would. A route of the route table
// without a section of its own fails the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/devtools_browser.hpp"
#include "../support/pin_window.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "codec/base64.hpp"
#include "testing/doc_examples.hpp"
#include "testing/firefox.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace docs = talv::test::docs;
using Json = nlohmann::ordered_json;
using talv::test::Child;
using talv::test::openssl;
using talv::test::port_open;
using talv::test::quoted;
using talv::test::read_file;
using talv::test::readable;
using talv::test::token_control;
using talv::test::wait_until;

constexpr int kApiPort = 10580;
constexpr const char* kDevice = "SoftSKF Demo";
constexpr const char* kSoftPin = "2580";     // set for the soft identity in its first window
constexpr const char* kUkeyPin = "123456";   // the demo key's user PIN, as the document says
constexpr const char* kSigned = "hello world";  // what aGVsbG8gd29ybGQ= of the examples holds
constexpr const char* kQuestion = "loopback-network";  // Firefox's name for a site's question
constexpr const char* kAsks = " wants to access other apps and services on this device.";
constexpr const char* kRememberBox = "Remember my choice for this site";
constexpr const char* kFirefoxRefusal = "TypeError: NetworkError when attempting to fetch resource.";
constexpr const char* kChromiumRefusal = "TypeError: Failed to fetch";
constexpr const char* kRebound = "'http://plain.test:10580'";  // the client under a name both browsers resolve to 127.0.0.1

fs::path source_dir() { return fs::path(TALV_SOURCE_DIR); }

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

// Sends `request` on a new connection to the API and reads until the client closes it. The write
// runs beside the read: the client may answer (413, 431) before the request is all sent.
docs::HttpAnswer exchange(const std::string& request, std::chrono::seconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kApiPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::thread writer([fd, &request] {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable(fd, 1s)) continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return docs::parse_http_answer(received);
}

// Differences between the answer and the document's answer block: a ```json block is the whole
// envelope, whose code is the status; a ```http block gives the status line, headers and body.
std::vector<std::string> judge(const docs::Block& expected, const docs::HttpAnswer& answer) {
    if (expected.lang == "http") return docs::judge_http_answer(expected, answer);
    std::vector<std::string> faults;
    const auto doc = docs::parse_doc_json(expected.text);
    if (doc.value("code", 0) != answer.status) {
        faults.push_back("status " + std::to_string(doc.value("code", 0)) + " expected, got " + std::to_string(answer.status));
    }
    if (answer.header("content-type") != std::optional<std::string>("application/json")) {
        faults.push_back("content type application/json expected, got " + answer.header("content-type").value_or("none"));
    }
    const auto actual = Json::parse(answer.body, nullptr, false);
    if (actual.is_discarded()) {
        faults.push_back("the body is not JSON: " + answer.body);
        return faults;
    }
    for (auto& fault : docs::compare_json(doc, actual)) faults.push_back(std::move(fault));
    return faults;
}

enum class Browser { Chromium, Firefox };

// What the user does at the PIN window a request opens.
enum class AtWindow { NoWindow, SetSoftPin, TypeUkeyPin, Cancel };

// The order the examples run in, each finding what it needs made by the ones before it (the document
// groups them by use instead).
struct Step {
    const char* id;
    AtWindow at_window = AtWindow::NoWindow;
};

constexpr Step kSteps[] = {
    {"version"},           {"detect"},         {"version-head"},     {"preflight"},        {"foreign-host"},
    {"not-found"},         {"method-not-allowed"}, {"no-content-type"}, {"bad-json"},
    {"missing-key"},       {"body-too-large"}, {"headers-too-large"},
    {"soft-not-found"},    {"soft-genkey", AtWindow::SetSoftPin},    {"soft-list"},
    {"soft-pubkey"},       {"soft-cert-missing"}, {"soft-csr"},      {"soft-install-cert"},
    {"soft-cert"},         {"soft-sign"},      {"pin-cancelled", AtWindow::Cancel}, {"soft-delete"},
    {"ukey-devices"},      {"ukey-pubkey-none"}, {"ukey-device-not-found"},
    {"ukey-genkey", AtWindow::TypeUkeyPin},    {"ukey-pubkey"},      {"ukey-cert-missing"}, {"ukey-csr"},
    {"ukey-install-cert-mismatch"},            {"ukey-install-cert"}, {"ukey-cert"},     {"ukey-sign"},
    {"ukey-decrypt"},
    {"walkthrough", AtWindow::TypeUkeyPin},
};

// The routes of the route table, as "METHOD /path".
std::vector<std::string> table_routes() {
    const auto source = read_file(source_dir() / "client" / "src" / "api_server" / "api_server.cpp");
    static const std::regex kAdd(R"re(router->add\(\s*\w+,\s*"([A-Z]+)",\s*"([^"]+)")re");
    std::vector<std::string> routes;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kAdd); it != std::sregex_iterator(); ++it) {
        routes.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return routes;
}

// A page's value as text: a string as it is, anything else as JSON.
std::string text_of(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// What a result of detectClient() says: "running {version}", or its reason (the whole result when
// it lacks the message for the user).
std::string outcome(const nlohmann::json& found) {
    if (!found.is_object()) return found.dump();
    if (found.value("running", false)) return "running " + found.value("version", "");
    if (!found.contains("message") || !found["message"].is_string() || found["message"].get<std::string>().empty()) return found.dump();
    return found.value("reason", found.dump());
}

// A page holding the document's `scripts`, and `run` after them.
std::string page_of(const std::vector<std::string>& scripts, const std::string& run) {
    std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"></head><body><script>\n";
    for (const auto& script : scripts) page += script;
    return page + run + "</script></body></html>\n";
}

// The profile of a browser whose user has allowed `origin` to reach the client, the answer kept as
// the browser keeps it (a DevTools grant would let every frame of the site through, whatever its
// allow attribute).
fs::path allowed_profile(const fs::path& profile, const std::string& origin) {
    fs::create_directories(profile / "Default");
    const Json answers = {{"loopback_network", {{origin + ",*", {{"setting", 1}}}}}};
    const Json allowed = {{"profile", {{"content_settings", {{"exceptions", answers}}}}}};
    write_file(profile / "Default" / "Preferences", allowed.dump());
    return profile;
}

// The browsers for every page of the document's scripts, each with a profile of its own: a public
// site the user allowed (`site`: the walk-through and the detection), another public site (`other`:
// the first one's frames, and the sites whose questions are answered or not), a public site nobody
// visits before the client stops (`unasked`), a public site over https (`secure`, whose certificate
// the browsers are told to take) and a page of this machine (`local`). plain.test names the first
// site's address as an origin that is no secure context.
struct Browsing {
    explicit Browsing(const fs::path& home)
        : site(home / "site", home / "pages.log"),
          other(home / "other", home / "other.log"),
          unasked(home / "unasked", home / "unasked.log"),
          secure(home / "secure", home / "secure.log", self_signed(home / "secure-tls")),
          local(home / "local", home / "local.log"),
          browser(allowed_profile(home / "browser", site.origin()),
                  {"--ip-address-space-overrides=" + address(site) + "=public," + address(other) + "=public," + address(unasked) + "=public," +
                       address(secure) + "=public",
                   "--host-resolver-rules=MAP plain.test 127.0.0.1", "--ignore-certificate-errors"},
                  home / "browser.log"),
          firefox(firefox_options(home / "firefox", {address(site), address(other), address(unasked), address(secure)})) {}

    static std::string address(const talv::test::PageServer& pages) { return pages.origin().substr(pages.origin().find("//") + 2); }

    // A certificate of 127.0.0.1 that signs itself, and its key.
    static talv::test::PageCertificate self_signed(const fs::path& folder) {
        fs::create_directories(folder);
        const talv::test::PageCertificate made{folder / "certificate.pem", folder / "key.pem"};
        const auto ran = openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                                 "-days 1 -keyout " + quoted(made.key) + " -out " + quoted(made.certificate));
        if (ran.status != 0) throw std::runtime_error("no certificate for the https site: " + ran.output);
        return made;
    }
    std::string insecure_url(const std::string& page) const {
        const auto at = address(site);
        return "http://plain.test" + at.substr(at.find(':')) + "/" + page;
    }

    // A fresh Firefox profile where `public_addresses` are sites of the internet, as Chromium's
    // flags make them, and plain.test is this machine.
    static talv::test::FirefoxOptions firefox_options(const fs::path& folder, const std::vector<std::string>& public_addresses) {
        fs::create_directories(folder);
        std::string overrides;
        for (const auto& at : public_addresses) overrides += (overrides.empty() ? "" : ",") + at;
        return {.folder = folder,
                .prefs = {{"network.lna.address_space.public.override", overrides}, {"network.dns.localDomains", "plain.test"}},
                .accept_insecure_certificates = true};
    }

    talv::test::PageServer site, other, unasked, secure, local;
    talv::test::DevToolsBrowser browser;
    talv::test::Firefox firefox;
    std::string detect_session;  // the allowed site's page with detectClient()
    std::string firefox_tab;     // the same page in Firefox
};

class HttpApiDoc : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* program : {"Xvfb", "xdotool", "chromium", talv::test::kFirefoxProgram, "python3", "openssl"}) {
            if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
        }
        home = temp.path();
        app = home / "app";
        for (const auto& dir : {home / "data", home / "config", home / "db", home / "logs", home / "ctl", home / "ca"}) {
            fs::create_directories(dir);
        }
    }

    std::string client_output() const { return read_file(home / "client.log"); }
    fs::path socket_path() const { return home / "ctl" / "softskf.sock"; }

    std::optional<std::string> pin_window(std::chrono::milliseconds limit) const { return talv::test::find_pin_window(display, limit); }

    void keys(const std::string& window, const std::vector<std::string>& actions) const {
        const auto failures = talv::test::press_in_window(display, window, actions);
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    // Plays the user's part at the window that `step` opens.
    void act_at_window(AtWindow at_window) {
        if (at_window == AtWindow::NoWindow) return;
        const auto window = pin_window(60s);
        ASSERT_TRUE(window) << "no PIN window opened\n" << client_output();
        switch (at_window) {
            case AtWindow::SetSoftPin:
                keys(*window, {std::string("type --delay 30 ") + kSoftPin, "key Return", std::string("type --delay 30 ") + kSoftPin,
                               "key Return"});
                break;
            case AtWindow::TypeUkeyPin:
                keys(*window, {std::string("type --delay 30 ") + kUkeyPin, "key Return"});
                break;
            case AtWindow::Cancel:
                // Set mode: the PIN input, its confirmation, then 取消.
                keys(*window, {"key Tab", "key Tab", "key space"});
                break;
            case AtWindow::NoWindow: break;
        }
    }

    // A PEM key of a DER SubjectPublicKeyInfo in Base64, for OpenSSL.
    fs::path key_file(const std::string& name, const std::string& spki_base64) {
        const auto der = codec::base64_decode(spki_base64);
        EXPECT_TRUE(der) << spki_base64;
        if (!der) return {};
        write_file(ca(name + ".der"), std::string(der->begin(), der->end()));
        const auto converted = openssl("pkey -pubin -inform DER -in " + quoted(ca(name + ".der")) + " -out " + quoted(ca(name + ".pem")));
        EXPECT_EQ(converted.status, 0) << converted.output;
        return ca(name + ".pem");
    }

    // An SM2 test authority of OpenSSL's, made once, issues a certificate for a request; its PEM.
    std::string issue(const std::string& name, const std::string& request_pem) {
        if (!fs::exists(ca("ca.pem"))) {
            for (const auto& command : {
                     "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + quoted(ca("ca.key")),
                     "req -x509 -new -key " + quoted(ca("ca.key")) + " -subj '/CN=doc test CA' -sm3 -sigopt distid:1234567812345678 -days 2 -out " +
                         quoted(ca("ca.pem")),
                 }) {
                const auto ran = openssl(command);
                EXPECT_EQ(ran.status, 0) << command << "\n" << ran.output;
            }
        }
        write_file(ca(name + ".csr"), request_pem);
        const auto verified = openssl("req -in " + quoted(ca(name + ".csr")) + " -noout -verify -vfyopt distid:1234567812345678");
        EXPECT_EQ(verified.status, 0) << verified.output;
        const auto issued = openssl("x509 -req -in " + quoted(ca(name + ".csr")) + " -CA " + quoted(ca("ca.pem")) + " -CAkey " + quoted(ca("ca.key")) +
                                    " -sm3 -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -set_serial 0x" + std::to_string(++serial) +
                                    "0C0FFEE -days 1 -out " + quoted(ca(name + ".crt")));
        EXPECT_EQ(issued.status, 0) << issued.output;
        return read_file(ca(name + ".crt"));
    }

    // OpenSSL's verdict on an SM2 signature over `text` by the key in `key`.
    void expect_signature(const fs::path& key, const std::string& text, const std::string& signature_base64) {
        const auto signature = codec::base64_decode(signature_base64);
        ASSERT_TRUE(signature) << signature_base64;
        write_file(ca("signed.txt"), text);
        write_file(ca("signature.bin"), std::string(signature->begin(), signature->end()));
        const auto verified = talv::test::openssl_sm2_verify(key, ca("signed.txt"), ca("signature.bin"));
        EXPECT_EQ(verified.status, 0) << verified.output;
    }

    std::string serial_of(const std::string& certificate_pem) {
        write_file(ca("serial.crt"), certificate_pem);
        auto out = openssl("x509 -in " + quoted(ca("serial.crt")) + " -noout -serial").output;
        out = out.substr(out.find('=') + 1);
        return out.substr(0, out.find('\n'));
    }

    fs::path ca(const std::string& name) const { return home / "ca" / name; }

    Browsing& browsing() {
        if (!m_browsing) m_browsing.emplace(home);
        return *m_browsing;
    }

    std::string detected(const std::string& session) { return outcome(browsing().browser.evaluate(session, "detectClient()")); }
    std::string permission(const std::string& session) { return text_of(browsing().browser.evaluate(session, "loopbackPermission()")); }

    talv::test::Firefox& firefox() { return browsing().firefox; }
    std::string firefox_detected(const std::string& tab) { return outcome(firefox().evaluate(tab, "detectClient()")); }
    std::string firefox_permission(const std::string& tab) { return text_of(firefox().evaluate(tab, "loopbackPermission()")); }
    // Starts detectClient() in `tab`; whether it is still waiting, and what it found once it is done.
    void firefox_start_detection(const std::string& tab) {
        firefox().evaluate(tab, "void (window.detection = detectClient().then(found => (window.detected = found)))");
    }
    bool firefox_detection_waits(const std::string& tab) { return firefox().evaluate(tab, "window.detected === undefined") == true; }
    std::string firefox_detection(const std::string& tab) { return outcome(firefox().evaluate(tab, "window.detection", 60s)); }
    // The question Firefox shows `tab`, once it does.
    std::optional<talv::test::PermissionQuestion> firefox_question(const std::string& tab) { return firefox().question(tab, kQuestion, 20s); }
    // What the page's call of /version`query` at `client` (a script's expression) gets: its status, or its error.
    static std::string call_version(const std::string& query, const std::string& client = "CLIENT") {
        return "fetch(" + client + " + '/version" + query + "').then(r => String(r.status), e => e.name + ': ' + e.message)";
    }

    // Whether a request for /version?`probe` reached the client, by its request log: asked once the
    // client has logged a request of the test's own sent after it.
    bool client_saw(const std::string& probe) {
        const auto marker = "logged-" + std::to_string(++m_probes);
        exchange("GET /version?" + marker + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n", 20s);
        EXPECT_TRUE(wait_until([&] { return client_output().find("uri=/version?" + marker + " ") != std::string::npos; }, 20s))
            << "the client logs no requests";
        return client_output().find("uri=/version?" + probe + " ") != std::string::npos;
    }

    // The detection in each page a developer's users meet, the client running.
    void run_detect(const docs::Example& example) {
        auto& b = browsing();
        const auto detect = example.request.text;
        const std::string frame_case = R"(function frameCase(src, allow) {
  return new Promise(done => {
    const frame = document.createElement('iframe');
    if (allow !== null) frame.allow = allow;
    window.addEventListener('message', e => { if (e.source === frame.contentWindow) done(e.data); });
    frame.src = src;
    document.body.appendChild(frame);
  });
}
)";
        b.site.add_page("detect.html", page_of({detect, frame_case}, ""));
        b.other.add_page("detect.html", page_of({detect, frame_case}, ""));
        b.other.add_page("frame.html", page_of({detect}, "detectClient().then(found => parent.postMessage(found, '*'));\n"));
        b.site.add_page("frame.html", page_of({detect}, "detectClient().then(found => parent.postMessage(found, '*'));\n"));
        b.unasked.add_page("detect.html", page_of({detect}, ""));
        b.secure.add_page("detect.html", page_of({detect}, ""));
        b.local.add_page("detect.html", page_of({detect}, ""));

        b.detect_session = b.browser.open(b.site.url("detect.html"));
        ASSERT_FALSE(b.detect_session.empty()) << read_file(home / "browser.log");
        const auto& site = b.detect_session;
        {
            SCOPED_TRACE("the site the user allowed, and its frames of another origin");
            EXPECT_EQ(detected(site), "running 1.0.1");
            struct Frame {
                const char* allow;
                const char* detected;
            };
            constexpr Frame kFrames[] = {
                {nullptr, "blocked"}, {"loopback-network", "running 1.0.1"}, {"local-network-access", "running 1.0.1"}};
            for (const auto& frame : kFrames) {
                SCOPED_TRACE(frame.allow ? frame.allow : "no allow");
                const auto allow = frame.allow ? "'" + std::string(frame.allow) + "'" : std::string("null");
                const auto framed = "frameCase('" + b.other.url("frame.html") + "', " + allow + ")";
                EXPECT_EQ(outcome(b.browser.evaluate(site, framed)), frame.detected);
            }
        }
        {
            SCOPED_TRACE("the permission denied, then granted, through DevTools");
            ASSERT_EQ(b.browser.set_permission(b.site.origin(), "loopback-network", "denied"), "");
            EXPECT_EQ(permission(site), "denied");
            EXPECT_EQ(detected(site), "blocked");
            EXPECT_EQ(text_of(b.browser.evaluate(site, call_version("?blocked-in-chromium"))), kChromiumRefusal);
            EXPECT_FALSE(client_saw("blocked-in-chromium"));
            ASSERT_EQ(b.browser.set_permission(b.site.origin(), "loopback-network", "granted"), "");
            EXPECT_EQ(detected(site), "running 1.0.1");
            struct Space {
                const char* value;
                const char* answer;
            };
            constexpr Space kSpaces[] = {{"loopback", "200"}, {"local", "TypeError"}, {"private", "TypeError"}, {"public", "TypeError"}};
            for (const auto& space : kSpaces) {
                SCOPED_TRACE(space.value);
                const auto call = "fetch(CLIENT + '/version', {targetAddressSpace: '" + std::string(space.value) + "'})";
                EXPECT_EQ(text_of(b.browser.evaluate(site, call + ".then(r => String(r.status), e => e.name)")), space.answer);
            }
            // The loopback address by another name, as a rebinding site reaches it: the Host rule refuses the call.
            EXPECT_EQ(text_of(b.browser.evaluate(site, call_version("", kRebound))), kChromiumRefusal);
        }
        {
            SCOPED_TRACE("a public site not answered yet: headless Chromium takes its question as Blocked");
            const auto other = b.browser.open(b.other.url("detect.html"));
            ASSERT_FALSE(other.empty());
            EXPECT_EQ(permission(other), "prompt");
            EXPECT_EQ(detected(other), "blocked");
            EXPECT_EQ(permission(other), "denied");
        }
        {
            SCOPED_TRACE("a public page over plain http");
            const auto insecure = b.browser.open(b.insecure_url("detect.html"));
            ASSERT_FALSE(insecure.empty());
            EXPECT_EQ(permission(insecure), "denied");
            EXPECT_EQ(detected(insecure), "blocked");
        }
        {
            SCOPED_TRACE("a public page over https calls the client at either name");
            ASSERT_EQ(b.browser.set_permission(b.secure.origin(), "loopback-network", "granted"), "");
            const auto secure = b.browser.open(b.secure.url("detect.html"));
            ASSERT_FALSE(secure.empty());
            EXPECT_EQ(b.browser.evaluate(secure, "window.isSecureContext"), true);
            for (const auto* client : {"'http://127.0.0.1:10580'", "'http://localhost:10580'"}) {
                EXPECT_EQ(text_of(b.browser.evaluate(secure, call_version("", client))), "200") << client;
            }
        }
        {
            SCOPED_TRACE("a page of this machine is not asked");
            const auto local = b.browser.open(b.local.url("detect.html"));
            ASSERT_FALSE(local.empty());
            EXPECT_EQ(permission(local), "prompt");
            EXPECT_EQ(detected(local), "running 1.0.1");
        }
        run_detect_in_firefox();
    }

    // The same pages in Firefox, whose question for a public site shows in the site's tab and is
    // answered there; an answer whose box is left empty holds for the tab alone.
    void run_detect_in_firefox() {
        auto& b = browsing();
        auto& ff = b.firefox;
        ASSERT_EQ(ff.failure(), "");
        const auto asks = [](const talv::test::PageServer& pages) { return Browsing::address(pages) + kAsks; };
        const auto other = b.other.url("detect.html");
        const auto framed = [&](const talv::test::PageServer& pages) {
            return "void (window.framed = frameCase('" + pages.url("frame.html") + "', 'loopback-network').then(found => (window.detected = found)))";
        };
        {
            SCOPED_TRACE("Firefox: a frame's first call asks for the site in the address bar; Allow without the box holds until a reload");
            const auto tab = ff.open(other);
            ASSERT_FALSE(tab.empty());
            ff.evaluate(tab, framed(b.site));
            const auto question = firefox_question(tab);
            ASSERT_TRUE(question) << "no question";
            EXPECT_EQ(question->text, asks(b.other));
            EXPECT_EQ(ff.answer(tab, kQuestion, talv::test::QuestionAnswer::Allow, talv::test::Remember::No), "");
            EXPECT_EQ(outcome(ff.evaluate(tab, "window.framed")), "running 1.0.1");
            EXPECT_EQ(firefox_detected(tab), "running 1.0.1");
            ASSERT_TRUE(ff.reload(tab));
            EXPECT_EQ(firefox_permission(tab), "prompt");
        }
        {
            SCOPED_TRACE("Firefox: a public site's first call waits for the question; Allow with the box ticked holds for the site and the frames it allows");
            const auto tab = ff.open(b.site.url("detect.html"));
            ASSERT_FALSE(tab.empty());
            EXPECT_EQ(firefox_permission(tab), "prompt");
            ff.evaluate(tab, framed(b.other));
            const auto question = firefox_question(tab);
            ASSERT_TRUE(question) << "no question";
            EXPECT_EQ(question->text, asks(b.site));
            EXPECT_EQ(question->checkbox, kRememberBox);
            EXPECT_FALSE(question->ticked);
            EXPECT_TRUE(firefox_detection_waits(tab));
            EXPECT_EQ(ff.answer(tab, kQuestion, talv::test::QuestionAnswer::Allow, talv::test::Remember::Yes), "");
            EXPECT_EQ(outcome(ff.evaluate(tab, "window.framed")), "running 1.0.1");
            EXPECT_EQ(firefox_detected(tab), "running 1.0.1");
            b.firefox_tab = ff.open(b.site.url("detect.html"));
            EXPECT_EQ(firefox_permission(b.firefox_tab), "granted");
            EXPECT_EQ(firefox_detected(b.firefox_tab), "running 1.0.1");
        }
        const auto& site = b.firefox_tab;
        {
            SCOPED_TRACE("Firefox: the allowed site's frames of another origin, targetAddressSpace and the Host rule");
            struct Frame {
                const char* allow;
                const char* detected;
            };
            constexpr Frame kFrames[] = {{nullptr, "blocked"}, {"loopback-network", "running 1.0.1"}, {"local-network-access", "blocked"}};
            for (const auto& frame : kFrames) {
                SCOPED_TRACE(frame.allow ? frame.allow : "no allow");
                const auto allow = frame.allow ? "'" + std::string(frame.allow) + "'" : std::string("null");
                EXPECT_EQ(outcome(ff.evaluate(site, "frameCase('" + b.other.url("frame.html") + "', " + allow + ")")), frame.detected);
                EXPECT_FALSE(ff.question(site, kQuestion, 0ms)) << "a question";
            }
            for (const auto* space : {"loopback", "local", "private", "public", "bogus"}) {
                SCOPED_TRACE(space);
                const auto call = "fetch(CLIENT + '/version', {targetAddressSpace: '" + std::string(space) + "'})";
                EXPECT_EQ(text_of(ff.evaluate(site, call + ".then(r => String(r.status), e => e.name)")), "200");
            }
            EXPECT_EQ(text_of(ff.evaluate(site, call_version("", kRebound))), kFirefoxRefusal);
        }
        {
            SCOPED_TRACE("Firefox: a public site's own first call waits for the question; Allow without the box holds for its tab");
            const auto tab = ff.open(other);
            ASSERT_FALSE(tab.empty());
            EXPECT_EQ(firefox_permission(tab), "prompt");
            firefox_start_detection(tab);
            const auto question = firefox_question(tab);
            ASSERT_TRUE(question) << "no question";
            EXPECT_EQ(question->text, asks(b.other));
            EXPECT_TRUE(firefox_detection_waits(tab));
            EXPECT_EQ(ff.answer(tab, kQuestion, talv::test::QuestionAnswer::Allow, talv::test::Remember::No), "");
            EXPECT_EQ(firefox_detection(tab), "running 1.0.1");
            ASSERT_TRUE(ff.reload(tab));
            EXPECT_EQ(firefox_permission(tab), "granted");
            EXPECT_EQ(firefox_detected(tab), "running 1.0.1");
        }
        struct Refusal {
            const char* what;
            talv::test::QuestionAnswer answer;
            talv::test::Remember remember;
        };
        constexpr Refusal kRefusals[] = {
            {"Block without the box", talv::test::QuestionAnswer::Block, talv::test::Remember::No},
            {"Escape, the box ticked", talv::test::QuestionAnswer::Escape, talv::test::Remember::Yes},
        };
        for (const auto& refusal : kRefusals) {
            SCOPED_TRACE(std::string("Firefox: another tab of the site asks again; ") + refusal.what + " holds for its tab, reloads included");
            const auto tab = ff.open(other);
            ASSERT_FALSE(tab.empty());
            EXPECT_EQ(firefox_permission(tab), "prompt");
            firefox_start_detection(tab);
            ASSERT_TRUE(firefox_question(tab)) << "no question";
            EXPECT_EQ(ff.answer(tab, kQuestion, refusal.answer, refusal.remember), "");
            EXPECT_EQ(firefox_detection(tab), "blocked");
            ASSERT_TRUE(ff.reload(tab));
            EXPECT_EQ(firefox_permission(tab), "denied");
            EXPECT_EQ(text_of(ff.evaluate(tab, call_version("?blocked-in-firefox"))), kFirefoxRefusal);
            EXPECT_FALSE(ff.question(tab, kQuestion, 0ms)) << "a question";
        }
        EXPECT_FALSE(client_saw("blocked-in-firefox"));
        {
            SCOPED_TRACE("Firefox: a question left open waits, a click elsewhere included, until the browser gives up");
            const auto tab = ff.open(other);
            ASSERT_FALSE(tab.empty());
            // The browser's 300 seconds, shortened for this question.
            constexpr auto kGivesUp = 2s;
            ASSERT_EQ(ff.set_pref("network.lna.prompt.timeout", static_cast<int>(std::chrono::milliseconds(kGivesUp).count())), "");
            ff.evaluate(tab, "void document.body.insertAdjacentHTML('afterbegin', '<h1 id=elsewhere>A page</h1>')");
            firefox_start_detection(tab);
            ASSERT_TRUE(firefox_question(tab)) << "no question";
            const auto shown = std::chrono::steady_clock::now();
            EXPECT_EQ(ff.click(tab, "#elsewhere"), "");
            EXPECT_TRUE(ff.question(tab, kQuestion, 0ms)) << "the click closed the question";
            EXPECT_TRUE(firefox_detection_waits(tab));
            EXPECT_EQ(firefox_detection(tab), "unanswered");
            EXPECT_GE(std::chrono::steady_clock::now() - shown, kGivesUp - 500ms);
            ASSERT_EQ(ff.set_pref("network.lna.prompt.timeout", 300000), "");
            EXPECT_EQ(firefox_permission(tab), "prompt");
            SCOPED_TRACE("Firefox: the next call asks again; Block with the box ticked holds for the site");
            firefox_start_detection(tab);
            ASSERT_TRUE(firefox_question(tab)) << "no question";
            EXPECT_EQ(ff.answer(tab, kQuestion, talv::test::QuestionAnswer::Block, talv::test::Remember::Yes), "");
            EXPECT_EQ(firefox_detection(tab), "blocked");
            const auto again = ff.open(other);
            EXPECT_EQ(firefox_permission(again), "denied");
            EXPECT_EQ(firefox_detected(again), "blocked");
            EXPECT_FALSE(ff.question(again, kQuestion, 0ms)) << "a question";
        }
        {
            SCOPED_TRACE("Firefox: a public page over plain http is asked, and Allow lets it through");
            const auto tab = ff.open(b.insecure_url("detect.html"));
            ASSERT_FALSE(tab.empty());
            EXPECT_EQ(ff.evaluate(tab, "window.isSecureContext"), false);
            EXPECT_EQ(firefox_permission(tab), "prompt");
            firefox_start_detection(tab);
            const auto question = firefox_question(tab);
            ASSERT_TRUE(question) << "no question";
            EXPECT_EQ(question->text, "plain.test" + Browsing::address(b.site).substr(Browsing::address(b.site).find(':')) + kAsks);
            EXPECT_EQ(ff.answer(tab, kQuestion, talv::test::QuestionAnswer::Allow, talv::test::Remember::No), "");
            EXPECT_EQ(firefox_detection(tab), "running 1.0.1");
            EXPECT_EQ(firefox_permission(tab), "granted");
        }
        {
            SCOPED_TRACE("Firefox: a public page over https, allowed, calls the client at either name");
            const auto tab = ff.open(b.secure.url("detect.html"));
            ASSERT_FALSE(tab.empty());
            EXPECT_EQ(ff.evaluate(tab, "window.isSecureContext"), true);
            firefox_start_detection(tab);
            ASSERT_TRUE(firefox_question(tab)) << "no question";
            EXPECT_EQ(ff.answer(tab, kQuestion, talv::test::QuestionAnswer::Allow, talv::test::Remember::No), "");
            EXPECT_EQ(firefox_detection(tab), "running 1.0.1");
            for (const auto* client : {"'http://127.0.0.1:10580'", "'http://localhost:10580'"}) {
                EXPECT_EQ(text_of(ff.evaluate(tab, call_version("", client))), "200") << client;
            }
        }
        {
            SCOPED_TRACE("Firefox: a page of this machine is not asked");
            const auto tab = ff.open(b.local.url("detect.html"));
            ASSERT_FALSE(tab.empty());
            EXPECT_EQ(firefox_permission(tab), "prompt");
            EXPECT_EQ(firefox_detected(tab), "running 1.0.1");
            EXPECT_FALSE(ff.question(tab, kQuestion, 0ms)) << "a question";
        }
    }

    // Both browsers with the client stopped: the allowed site finds it not running; a public site
    // never asked gets no question, and its permission is left unanswered.
    void run_detect_with_the_client_stopped() {
        auto& b = browsing();
        {
            SCOPED_TRACE("Chromium, the client stopped");
            EXPECT_EQ(detected(b.detect_session), "not-running");
            EXPECT_EQ(text_of(b.browser.evaluate(b.detect_session, call_version(""))), kChromiumRefusal);
            const auto local = b.browser.open(b.local.url("detect.html"));
            ASSERT_FALSE(local.empty());
            EXPECT_EQ(detected(local), "unanswered");
            // On the display: a headless Chromium takes the question it asks a public site as Blocked.
            talv::test::DevToolsBrowser shown(home / "shown-browser", {"--ip-address-space-overrides=" + Browsing::address(b.unasked) + "=public"},
                                              home / "shown-browser.log", display);
            const auto unasked = shown.open(b.unasked.url("detect.html"));
            ASSERT_FALSE(unasked.empty()) << read_file(home / "shown-browser.log");
            EXPECT_EQ(outcome(shown.evaluate(unasked, "detectClient()")), "unanswered");
            EXPECT_EQ(text_of(shown.evaluate(unasked, "loopbackPermission()")), "prompt");
        }
        {
            SCOPED_TRACE("Firefox, the client stopped");
            auto& ff = b.firefox;
            EXPECT_EQ(firefox_detected(b.firefox_tab), "not-running");
            EXPECT_EQ(text_of(ff.evaluate(b.firefox_tab, call_version(""))), kFirefoxRefusal);
            const auto local = ff.open(b.local.url("detect.html"));
            ASSERT_FALSE(local.empty());
            EXPECT_EQ(firefox_detected(local), "unanswered");
            const auto unasked = ff.open(b.unasked.url("detect.html"));
            ASSERT_FALSE(unasked.empty());
            EXPECT_EQ(firefox_detected(unasked), "unanswered");
            EXPECT_FALSE(ff.question(unasked, kQuestion, 0ms)) << "a question";
            EXPECT_EQ(firefox_permission(unasked), "prompt");
        }
    }

    // The walk-through's script in a page of the public site the user allowed, with an
    // issueCertificate that hands the request to this test's authority: in Chromium, where the
    // user types the key's PIN, then in Firefox, where the PIN typed for the same origin holds.
    void run_walkthrough(const docs::Example& example, const docs::Example& detect, Browser in) {
        auto& b = browsing();
        auto& pages = b.site;
        const std::string party = in == Browser::Chromium ? "chromium-" : "firefox-";
        const std::vector<std::string> scripts = {detect.request.text, example.request.text, talv::test::kPageExchangeScript};
        const std::string page = page_of(scripts, "const party = '" + party + "';\n" + R"(async function issueCertificate(csrPem) {
  await report(party + 'csr', {csr: csrPem});
  return (await answer(party + 'certificate')).cert;
}
enrolAndSign(issueCertificate, 'Walk Through', '签名 by the walk-through').then(
  r => report(party + 'result', r),
  e => report(party + 'failure', {error: String(e), status: e.status, errorCode: e.errorCode}));
)");
        pages.add_page(party + "walkthrough.html", page);
        const auto failed = [&] { return pages.has(party + "failure"); };
        if (in == Browser::Chromium) {
            ASSERT_EQ(b.browser.set_permission(pages.origin(), "loopback-network", "granted"), "");
            ASSERT_FALSE(b.browser.open(pages.url(party + "walkthrough.html")).empty()) << read_file(home / "browser.log");
            act_at_window(AtWindow::TypeUkeyPin);
            if (HasFatalFailure()) return;
        } else {
            ASSERT_FALSE(b.firefox.open(pages.url(party + "walkthrough.html")).empty()) << b.firefox.failure();
        }
        const auto reached = [&](const std::string& part) {
            const auto done = [&] { return pages.has(party + part) || failed() || (in == Browser::Firefox && pin_window(0ms)); };
            return wait_until(done, 90s) && pages.has(party + part);
        };
        ASSERT_TRUE(reached("csr")) << pages.posted(party + "failure").dump() << (pin_window(0ms) ? "a PIN window opened" : "");
        pages.publish(party + "certificate", {{"cert", issue(party + "walkthrough", pages.posted(party + "csr").value("csr", ""))}});
        ASSERT_TRUE(reached("result")) << pages.posted(party + "failure").dump() << (pin_window(0ms) ? "a PIN window opened" : "");
        const auto result = pages.posted(party + "result");
        EXPECT_EQ(result.value("version", ""), "1.0.1");
        EXPECT_EQ(result.value("device", ""), kDevice);
        EXPECT_EQ(result.value("serialNumber", ""), serial_of(result.value("certificate", "")));
        // The certificate carries the key the script made, and the signature verifies against it.
        write_file(ca(party + "walkthrough-issued.crt"), result.value("certificate", ""));
        const auto certified = openssl("x509 -in " + quoted(ca(party + "walkthrough-issued.crt")) + " -noout -pubkey");
        EXPECT_EQ(certified.output, read_file(key_file(party + "walkthrough", result.value("publicKey", ""))));
        const auto data = codec::base64_decode(result.value("data", ""));
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), "签名 by the walk-through");
        expect_signature(ca(party + "walkthrough.pem"), std::string(data->begin(), data->end()), result.value("signature", ""));
    }

    talv::test::TempDir temp{"http-api-doc"};
    fs::path home, app;
    std::string display;
    int serial = 0;
    int m_probes = 0;
    std::optional<Browsing> m_browsing;  // after the folder it runs in, so that it ends first
};

TEST(HttpApiDocSections, EveryRouteOfTheRouteTableHasOne) {
    const auto headings = docs::headings(read_file(source_dir() / "docs" / "http-api.md"));
    const std::set<std::string> titles(headings.begin(), headings.end());
    const auto routes = table_routes();
    EXPECT_EQ(routes.size(), 17u) << "the route table was not read";
    for (const auto& route : routes) EXPECT_TRUE(titles.contains(route)) << "no section \"" << route << "\"";
}

TEST_F(HttpApiDoc, EveryExampleAnswersAsTheDocumentSays) {
    std::vector<std::string> run_ids;
    for (const auto& step : kSteps) run_ids.push_back(step.id);
    const auto index = docs::index_examples(read_file(source_dir() / "docs" / "http-api.md"), {"http", "json", "js"}, run_ids);
    ASSERT_TRUE(index.problems.empty()) << Json(index.problems).dump(2);
    const auto& examples = index.by_id;

    ASSERT_GT(talv::test::stage_client_copy(app), 0) << "sidecar or demo token not staged beside the client";
    talv::test::XDisplay xvfb(home / "xvfb.log");
    display = xvfb.display();
    ASSERT_FALSE(display.empty()) << "no X display could be started";
    ASSERT_FALSE(port_open(kApiPort)) << "port 10580 is taken";
    auto environment = talv::test::client_environment(home, display, home / "logs", home / "ctl");
    // Its request log tells which of the pages' calls reached it.
    environment["TALV_LOG"] = "info,talv_client::api_server::request=debug";
    Child client({(app / "talv_client").string()}, environment, home / "client.log");
    ASSERT_TRUE(wait_until([] { return port_open(kApiPort); }, 60s)) << client_output();
    const auto lists_key = [] {
        const auto answer = exchange("GET /ukey/devices HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n", 20s);
        const auto body = Json::parse(answer.body, nullptr, false);
        return answer.status == 200 && body.is_object() && body["data"].size() == 1;
    };
    ASSERT_TRUE(wait_until(lists_key, 60s)) << client_output();

    // What the examples' requests leave out for the page to fill in, and the keys to judge by.
    std::map<std::string, std::string> values;
    const auto fill = [&](const std::string& name, const std::string& value) {
        const auto text = Json(value).dump();
        values[name] = text.substr(1, text.size() - 2);
    };
    fs::path soft_key, ukey_key;
    std::string soft_certificate, ukey_certificate;

    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.id);
        const auto& example = examples.at(step.id);
        if (std::string(step.id) == "walkthrough") {
            // Pulled out and plugged back in: the key asks for its PIN again, as for a new visitor.
            EXPECT_EQ(token_control(socket_path(), {{"cmd", "remove"}, {"device", kDevice}}).value("ok", false), true);
            ASSERT_TRUE(wait_until([&] { return !lists_key(); }, 20s));
            EXPECT_EQ(token_control(socket_path(), {{"cmd", "insert"}, {"device", kDevice}}).value("ok", false), true);
            ASSERT_TRUE(wait_until(lists_key, 20s));
            run_walkthrough(example, examples.at("detect"), Browser::Chromium);
            if (HasFatalFailure()) return;
            run_walkthrough(example, examples.at("detect"), Browser::Firefox);
            continue;
        }
        if (std::string(step.id) == "detect") {
            run_detect(example);
            if (HasFatalFailure()) return;
            continue;
        }
        if (std::string(step.id) == "ukey-install-cert-mismatch") {
            const auto made = openssl("req -x509 -newkey rsa:2048 -nodes -subj /CN=rsa -days 1 -keyout " + quoted(ca("rsa.key")) +
                                      " -out " + quoted(ca("rsa.crt")));
            ASSERT_EQ(made.status, 0) << made.output;
            fill("PEM CERTIFICATE: a certificate of an RSA key", read_file(ca("rsa.crt")));
        }
        if (std::string(step.id) == "ukey-decrypt") {
            write_file(ca("sealed.txt"), kSigned);
            const auto sealed = openssl("pkeyutl -encrypt -pubin -inkey " + quoted(ukey_key) + " -in " + quoted(ca("sealed.txt")) + " -out " +
                                        quoted(ca("sealed.bin")));
            ASSERT_EQ(sealed.status, 0) << sealed.output;
            const auto bytes = read_file(ca("sealed.bin"));
            fill("base64: hello world encrypted to the key's signing public key", codec::base64_encode(codec::bytes_of(bytes)));
        }
        ASSERT_TRUE(example.answer) << "no answer block after the request";
        std::vector<std::string> unknown;
        const auto request = docs::wire_request(docs::fill_request(example.request.text, values, unknown), true);
        ASSERT_TRUE(unknown.empty()) << "placeholders the test cannot fill: " << Json(unknown).dump();

        auto pending = std::async(std::launch::async, [&request] { return exchange(request, 120s); });
        act_at_window(step.at_window);
        const auto answer = pending.get();
        if (step.at_window == AtWindow::NoWindow) {
            EXPECT_FALSE(pin_window(0ms)) << "a PIN window opened";
        }
        const auto faults = judge(*example.answer, answer);
        EXPECT_TRUE(faults.empty()) << "line " << example.request.line << ":\n" << Json(faults).dump(2) << "\n"
                                    << answer.head << "\n" << answer.body.substr(0, 2000);

        const auto envelope = Json::parse(answer.body, nullptr, false);
        const auto data = envelope.is_object() ? envelope.value("data", Json()) : Json();
        const std::string id = step.id;
        if (id == "soft-genkey") soft_key = key_file("soft", data.value("publicKey", ""));
        if (id == "ukey-genkey") ukey_key = key_file("ukey", data.value("publicKey", ""));
        if (id == "soft-csr") {
            soft_certificate = issue("soft", data.value("csr", ""));
            fill("PEM CERTIFICATE: the certificate the authority issued for demo's request", soft_certificate);
        }
        if (id == "ukey-csr") {
            ukey_certificate = issue("ukey", data.value("csr", ""));
            fill("PEM CERTIFICATE: the certificate the authority issued for the key's request", ukey_certificate);
        }
        if (id == "soft-cert") {
            EXPECT_EQ(data.value("serialNumber", ""), serial_of(soft_certificate));
        }
        if (id == "ukey-cert") {
            EXPECT_EQ(data.value("serialNumber", ""), serial_of(ukey_certificate));
        }
        if (id == "soft-sign") expect_signature(soft_key, kSigned, data.value("signature", ""));
        if (id == "ukey-sign") expect_signature(ukey_key, kSigned, data.value("signature", ""));
        if (HasFatalFailure()) return;
    }

    client.stop();
    ASSERT_TRUE(m_browsing);
    run_detect_with_the_client_stopped();
    EXPECT_TRUE(m_browsing->firefox.quit()) << m_browsing->firefox.failure();
    xvfb.stop();
}

}  // namespace
