#pragma once
// Firefox driven through Marionette, the browser's own automation protocol (a loopback TCP socket
// carrying "length:json" messages), so that a test opens pages in a fresh profile, runs the pages'
// own scripts, reads what they found and answers a site's permission question as its user would.
//
// The browser runs headless (or on a given X display), in a process group of its own that ends with
// the test, with a home of its own (it refuses none as root) and every background connection
// switched off: it needs no network, and the machines the tests run on may have none.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "testing/forked_child.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace talv::test {

inline constexpr const char* kFirefoxProgram = "firefox-esr";

// Preferences that keep a test's Firefox from reaching out on its own: updates, telemetry and
// studies, safe browsing and tracking lists, remote settings, captive portal and connectivity
// checks, push, DNS over HTTPS, speculative connections, add-on and plug-in updates, the first run.
inline nlohmann::json firefox_offline_prefs() {
    return {
        {"app.normandy.enabled", false},
        {"app.normandy.api_url", ""},
        {"app.shield.optoutstudies.enabled", false},
        {"app.update.auto", false},
        {"app.update.disabledForTesting", true},
        {"browser.aboutwelcome.enabled", false},
        {"browser.discovery.enabled", false},
        {"browser.newtabpage.enabled", false},
        {"browser.newtabpage.activity-stream.feeds.system.topstories", false},
        {"browser.newtabpage.activity-stream.feeds.topsites", false},
        {"browser.newtabpage.activity-stream.telemetry", false},
        {"browser.newtab.preload", false},
        {"browser.ping-centre.telemetry", false},
        {"browser.region.network.url", ""},
        {"browser.region.update.enabled", false},
        {"browser.safebrowsing.blockedURIs.enabled", false},
        {"browser.safebrowsing.downloads.enabled", false},
        {"browser.safebrowsing.downloads.remote.enabled", false},
        {"browser.safebrowsing.malware.enabled", false},
        {"browser.safebrowsing.phishing.enabled", false},
        {"browser.safebrowsing.provider.google4.updateURL", ""},
        {"browser.safebrowsing.provider.google4.gethashURL", ""},
        {"browser.safebrowsing.provider.mozilla.updateURL", ""},
        {"browser.safebrowsing.provider.mozilla.gethashURL", ""},
        {"browser.search.geoip.url", ""},
        {"browser.search.update", false},
        {"browser.sessionstore.resume_from_crash", false},
        {"browser.shell.checkDefaultBrowser", false},
        {"browser.startup.homepage_override.mstone", "ignore"},
        {"browser.startup.page", 0},
        {"browser.tabs.warnOnClose", false},
        {"browser.topsites.contile.enabled", false},
        {"browser.translations.enable", false},
        {"browser.urlbar.speculativeConnect.enabled", false},
        {"browser.urlbar.suggest.searches", false},
        {"datareporting.healthreport.uploadEnabled", false},
        {"datareporting.policy.dataSubmissionEnabled", false},
        {"datareporting.policy.dataSubmissionPolicyBypassNotification", true},
        {"datareporting.usage.uploadEnabled", false},
        {"dom.push.connection.enabled", false},
        {"dom.push.serverURL", ""},
        {"extensions.blocklist.enabled", false},
        {"extensions.getAddons.cache.enabled", false},
        {"extensions.systemAddon.update.enabled", false},
        {"extensions.update.enabled", false},
        {"geo.provider.network.url", ""},
        {"identity.fxaccounts.enabled", false},
        {"media.gmp-manager.url", ""},
        {"media.gmp-gmpopenh264.enabled", false},
        {"media.gmp-widevinecdm.enabled", false},
        {"messaging-system.rsexperimentloader.enabled", false},
        {"network.captive-portal-service.enabled", false},
        {"network.connectivity-service.enabled", false},
        {"network.dns.disablePrefetch", true},
        {"network.http.speculative-parallel-limit", 0},
        {"network.prefetch-next", false},
        {"network.proxy.type", 0},
        {"network.trr.mode", 5},
        {"security.OCSP.enabled", 0},
        {"security.remote_settings.crlite_filters.enabled", false},
        {"security.remote_settings.intermediates.enabled", false},
        // With MOZ_DISABLE_NONLOCAL_CONNECTIONS, the one address that makes remote settings stay away.
        {"services.settings.server", "data:,#remote-settings-dummy/v1"},
        {"startup.homepage_welcome_url", "about:blank"},
        {"termsofuse.bypassNotification", true},
        {"toolkit.telemetry.archive.enabled", false},
        {"toolkit.telemetry.enabled", false},
        {"toolkit.telemetry.reportingpolicy.firstRun", false},
        {"toolkit.telemetry.server", ""},
        {"toolkit.telemetry.unified", false},
        {"toolkit.startup.max_resumed_crashes", -1},
    };
}

struct FirefoxOptions {
    std::filesystem::path folder;                      // the profile and home are made here, the log kept
    nlohmann::json prefs = nlohmann::json::object();  // beside (and over) firefox_offline_prefs()
    bool accept_insecure_certificates = false;        // pages of self-signed certificates load
    std::string display;                              // an X display to show windows on; empty: headless
    std::chrono::milliseconds start_limit{60000};
};

// A permission question as the browser shows it for a tab.
struct PermissionQuestion {
    std::string text;      // its sentence, such as "… wants to access other apps and services on this device."
    std::string checkbox;  // the label of its box, empty when it shows none
    bool ticked = false;   // whether its box is ticked
};

// What the user does at a question: press one of its buttons, or press Escape.
enum class QuestionAnswer { Allow, Block, Escape };
// Whether the user ticks the question's box ("Remember my choice for this site").
enum class Remember { No, Yes };

class Firefox {
public:
    // Starts the browser; the first call that needs it waits until it has started, so that a test
    // can do other work meanwhile.
    explicit Firefox(const FirefoxOptions& options)
        : m_folder(options.folder), m_log(options.folder / "firefox.log"), m_start_limit(options.start_limit),
          m_accept_insecure_certificates(options.accept_insecure_certificates) {
        namespace fs = std::filesystem;
        const auto program = find_program(kFirefoxProgram);
        if (!program) {
            m_failure = std::string(kFirefoxProgram) + " not found";
            return;
        }
        std::error_code ec;
        fs::remove_all(profile(), ec);
        fs::remove_all(home(), ec);
        fs::create_directories(profile());
        fs::create_directories(home());
        write_prefs(options.prefs);
        std::vector<std::string> argv = {program->string(), "--marionette", "--remote-allow-system-access", "--no-remote", "--profile",
                                         profile().string()};
        if (options.display.empty()) argv.push_back("--headless");
        argv.push_back("about:blank");
        start(argv, environment(options.display));
        if (m_pid <= 0) m_failure = "could not start " + program->string();
    }
    ~Firefox() { quit(); }
    Firefox(const Firefox&) = delete;
    Firefox& operator=(const Firefox&) = delete;

    // Why the browser is not ready (with its log), once it has started; empty when it is.
    std::string failure() {
        if (m_socket < 0 && m_failure.empty()) connect();
        return m_failure.empty() ? std::string() : m_failure + "\n" + read_file(m_log);
    }

    // A new tab on `url`, its page loaded and the tab selected: the handle to address it by; empty
    // when it did not load.
    std::string open(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!context("content")) return {};
        const auto tab = command("WebDriver:NewWindow", {{"type", "tab"}, {"focus", true}});
        if (!tab || !tab->contains("handle")) return {};
        const std::string handle = (*tab)["handle"];
        if (!select(handle) || !timeouts({{"pageLoad", limit.count()}})) return {};
        return command("WebDriver:Navigate", {{"url", url}}, limit + std::chrono::seconds(5)) ? handle : std::string();
    }

    // Loads `tab`'s page again, as its reload button does; whether it loaded.
    bool reload(const std::string& tab, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return select(tab) && context("content") && timeouts({{"pageLoad", limit.count()}}) &&
               command("WebDriver:Refresh", nlohmann::json::object(), limit + std::chrono::seconds(5)).has_value();
    }

    // The value of `expression` in the page of `tab`, a promise awaited, run as the page's own
    // script (it sees the page's declarations); {"exception": what was thrown} when it threw or
    // rejected, or when the browser did not answer within `limit`.
    nlohmann::json evaluate(const std::string& tab, const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        static const char* const kInPage = R"(const [expression, done] = arguments;
const name = 'talv-evaluated-' + Math.random().toString(36).slice(2);
window.addEventListener(name, event => done(JSON.parse(event.detail)), {once: true});
const script = document.createElement('script');
script.textContent = 'Promise.resolve().then(() => (' + expression + '\n)).then(value => ({value: value === undefined ? null : value}), ' +
  'error => ({exception: String(error)})).then(result => dispatchEvent(new CustomEvent(' + JSON.stringify(name) +
  ', {detail: JSON.stringify(result)})));';
document.documentElement.append(script);
script.remove();
)";
        if (!select(tab) || !context("content")) return {{"exception", "no such tab: " + tab}};
        const auto result = script(kInPage, {expression}, limit);
        if (!result) return {{"exception", result.error()}};
        if (result->is_object() && result->contains("exception")) return *result;
        if (!result->is_object() || !result->contains("value")) return {{"exception", result->dump()}};
        return (*result)["value"];
    }

    // The value `script` hands its last argument (a callback), run with the browser's own rights in
    // its window (gBrowser, PopupNotifications, Services), after `args`; {"exception": …} as above.
    nlohmann::json run_in_browser(const std::string& script_text, const nlohmann::json& args,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!context("chrome")) return {{"exception", "no access to the browser's window"}};
        auto result = script(script_text, args, limit);
        context("content");
        if (!result) return {{"exception", result.error()}};
        return *result;
    }

    // The question `notification` (the browser's name for it, such as "loopback-network") shown
    // for `tab`, once it is, within `limit`.
    std::optional<PermissionQuestion> question(const std::string& tab, const std::string& notification, std::chrono::milliseconds limit) {
        static const char* const kLook = R"(const [notification, limit, done] = arguments;
const deadline = Date.now() + limit;
(function look() {
  const shown = PopupNotifications.getNotification(notification, gBrowser.selectedBrowser);
  const element = shown && PopupNotifications.panel.state == 'open' ? [...PopupNotifications.panel.children].find(e => e.notification == shown) : null;
  if (element) {
    return done({text: element.querySelector('.popup-notification-description').textContent,
                 checkbox: element.checkbox && !element.checkbox.hidden ? element.checkbox.label : '',
                 ticked: !!(element.checkbox && element.checkbox.checked)});
  }
  if (Date.now() >= deadline) return done(null);
  setTimeout(look, 20);
})();
)";
        if (!select(tab)) return std::nullopt;
        const auto found = run_in_browser(kLook, {notification, limit.count()}, limit + std::chrono::seconds(10));
        if (!found.is_object() || !found.contains("text")) return std::nullopt;
        return PermissionQuestion{found.value("text", ""), found.value("checkbox", ""), found.value("ticked", false)};
    }

    // Answers the question `notification` of `tab` as a user: ticks its box or not, then presses
    // the button or Escape; empty once the question is gone, else what went wrong.
    std::string answer(const std::string& tab, const std::string& notification, QuestionAnswer answer, Remember remember) {
        static const char* const kAnswer = R"(const [notification, answer, remember, done] = arguments;
const shown = PopupNotifications.getNotification(notification, gBrowser.selectedBrowser);
const element = shown && PopupNotifications.panel.state == 'open' ? [...PopupNotifications.panel.children].find(e => e.notification == shown) : null;
if (!element) return done('no question ' + notification + ' is shown');
element.checkbox.checked = remember;
const act = () => {
  if (answer == 'escape') {
    const keys = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);
    keys.beginInputTransactionForTests(window);
    const escape = new KeyboardEvent('', {key: 'Escape', code: 'Escape', keyCode: KeyboardEvent.DOM_VK_ESCAPE});
    keys.keydown(escape);
    keys.keyup(escape);
  } else {
    (answer == 'allow' ? element.button : element.secondaryButton).click();
  }
  const deadline = Date.now() + 10000;
  (function gone() {
    if (!PopupNotifications.getNotification(notification, gBrowser.selectedBrowser)) return done('');
    if (Date.now() >= deadline) return done('the question stayed after the answer');
    setTimeout(gone, 20);
  })();
};
// The buttons take no click within the browser's security delay after the question shows.
const delay = Services.prefs.getIntPref('security.notification_enable_delay', 500);
setTimeout(act, Math.max(0, shown.timeShown + delay + 20 - ChromeUtils.now()));
)";
        if (!select(tab)) return "no such tab: " + tab;
        const char* const key = answer == QuestionAnswer::Allow ? "allow" : answer == QuestionAnswer::Block ? "block" : "escape";
        const auto done = run_in_browser(kAnswer, {notification, key, remember == Remember::Yes});
        return done.is_string() ? done.get<std::string>() : done.dump();
    }

    // A click on the first element of `tab`'s page that `css` selects, as WebDriver clicks; empty,
    // or what went wrong.
    std::string click(const std::string& tab, const std::string& css) {
        if (!select(tab) || !context("content")) return "no such tab: " + tab;
        const auto element = command("WebDriver:FindElement", {{"using", "css selector"}, {"value", css}});
        if (!element) return element.error();
        if (!element->contains("value") || !(*element)["value"].is_object() || (*element)["value"].empty()) return element->dump();
        const auto clicked = command("WebDriver:ElementClick", {{"id", (*element)["value"].begin().value()}});
        return clicked ? std::string() : clicked.error();
    }

    // Sets a preference of the running browser (a boolean, an integer or a text); empty, or why not.
    std::string set_pref(const std::string& name, const nlohmann::json& value) {
        static const char* const kSet = R"(const [name, value, done] = arguments;
if (typeof value == 'boolean') Services.prefs.setBoolPref(name, value);
else if (Number.isInteger(value)) Services.prefs.setIntPref(name, value);
else Services.prefs.setStringPref(name, String(value));
done('');
)";
        const auto done = run_in_browser(kSet, {name, value});
        return done.is_string() ? done.get<std::string>() : done.dump();
    }

    // Ends the browser (asked first, then killed with its whole process group) and removes its
    // profile and home; the log stays. Whether it ended when asked.
    bool quit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        bool asked = false;
        if (m_socket >= 0 && m_pid > 0) {
            asked = command("Marionette:Quit", {{"flags", {"eForceQuit"}}}, limit).has_value() && ended_within(limit);
        }
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
        if (m_pid > 0) {
            // Killed while it is still unreaped, so that its process group's number is not anybody else's.
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        std::error_code ec;
        std::filesystem::remove_all(profile(), ec);
        std::filesystem::remove_all(home(), ec);
        return asked;
    }

private:
    std::filesystem::path profile() const { return m_folder / "profile"; }
    std::filesystem::path home() const { return m_folder / "home"; }

    static std::optional<std::filesystem::path> find_program(const std::string& name) {
        const char* path = ::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (std::size_t at = 0; at <= dirs.size();) {
            auto end = dirs.find(':', at);
            if (end == std::string::npos) end = dirs.size();
            const auto candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            at = end + 1;
        }
        return std::nullopt;
    }

    void write_prefs(const nlohmann::json& extra) const {
        auto prefs = firefox_offline_prefs();
        // Marionette writes the port it took into the profile (MarionetteActivePort).
        prefs["marionette.port"] = 0;
        for (const auto& [name, value] : extra.items()) prefs[name] = value;
        std::ofstream out(profile() / "user.js", std::ios::trunc);
        for (const auto& [name, value] : prefs.items()) out << "user_pref(" << nlohmann::json(name).dump() << ", " << value.dump() << ");\n";
    }

    std::vector<std::string> environment(const std::string& display) const {
        std::vector<std::string> entries;
        const auto replaced = [](const std::string& entry) {
            for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "DISPLAY=", "MOZ_CRASHREPORTER_DISABLE=", "MOZ_DISABLE_NONLOCAL_CONNECTIONS="}) {
                if (entry.starts_with(name)) return true;
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!replaced(*e)) entries.emplace_back(*e);
        }
        entries.push_back("HOME=" + home().string());
        entries.push_back("XDG_CONFIG_HOME=" + (home() / ".config").string());
        entries.push_back("XDG_CACHE_HOME=" + (home() / ".cache").string());
        entries.push_back("XDG_DATA_HOME=" + (home() / ".local" / "share").string());
        entries.push_back("MOZ_CRASHREPORTER_DISABLE=1");
        // Refuses every connection beyond the loopback interface, the ones no preference switches off too.
        entries.push_back("MOZ_DISABLE_NONLOCAL_CONNECTIONS=1");
        if (!display.empty()) entries.push_back("DISPLAY=" + display);
        return entries;
    }

    // Forks and runs `argv` as the leader of a new process group, killed if the test process dies.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        std::vector<char*> args, envp;
        std::vector<std::string> arg_copy = argv, env_copy = env;
        for (auto& arg : arg_copy) args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& entry : env_copy) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string log = m_log.string();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            if (!settle_forked_child(parent, log.c_str())) ::_exit(127);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        m_pid = pid;
        // Also here, so that a kill of the group cannot come before the child has made it.
        if (pid > 0) ::setpgid(pid, pid);
    }

    bool running() const {
        siginfo_t info{};
        return m_pid > 0 && ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    bool ended_within(std::chrono::milliseconds limit) const {
        return wait_until([&] { return !running(); }, limit);
    }

    void connect() {
        m_connecting = true;
        connect_session();
        m_connecting = false;
        if (!m_failure.empty() && m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }

    void connect_session() {
        // The port file may be seen before it is whole: a port that takes no connection is read again.
        const auto port_file = profile() / "MarionetteActivePort";
        const auto connected = [&] {
            const int port = std::atoi(read_file(port_file).c_str());
            if (port <= 0 || port > 65535) return false;
            m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            ::close(m_socket);
            m_socket = -1;
            return false;
        };
        if (!wait_until([&] { return connected() || !running(); }, m_start_limit) || m_socket < 0) {
            m_failure = "Firefox took no Marionette connection";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + m_start_limit;
        const auto hello = next_message(deadline);
        if (!hello || !hello->is_object() || hello->value("marionetteProtocol", 0) < 3) {
            m_failure = "Marionette did not greet";
            return;
        }
        const auto session = command("WebDriver:NewSession", {{"acceptInsecureCerts", m_accept_insecure_certificates}}, m_start_limit);
        if (!session) {
            m_failure = "no Marionette session: " + session.error();
            return;
        }
    }

    bool select(const std::string& tab) {
        if (tab == m_tab) return true;
        if (!command("WebDriver:SwitchToWindow", {{"handle", tab}, {"focus", true}})) return false;
        m_tab = tab;
        return true;
    }

    bool context(const std::string& which) {
        if (which == m_context) return true;
        if (!command("Marionette:SetContext", {{"value", which}})) return false;
        m_context = which;
        return true;
    }

    bool timeouts(const nlohmann::json& wanted) {
        nlohmann::json changed = nlohmann::json::object();
        for (const auto& [name, value] : wanted.items()) {
            if (m_timeouts.value(name, nlohmann::json()) != value) changed[name] = value;
        }
        if (changed.empty()) return true;
        if (!command("WebDriver:SetTimeouts", changed)) return false;
        m_timeouts.update(changed);
        return true;
    }

    // An asynchronous script in the present context, ended by its last argument.
    tl::expected<nlohmann::json, std::string> script(const std::string& text, const nlohmann::json& args, std::chrono::milliseconds limit) {
        if (!timeouts({{"script", limit.count()}})) return tl::unexpected(std::string("the script's time limit was refused"));
        auto result = command("WebDriver:ExecuteAsyncScript", {{"script", text}, {"args", args}}, limit + std::chrono::seconds(5));
        if (!result) return result;
        if (result->is_object() && result->contains("value")) return (*result)["value"];
        return *result;
    }

    // One command and its result; the error Marionette answered, or that none came within `limit`.
    tl::expected<nlohmann::json, std::string> command(const std::string& name, const nlohmann::json& params,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (m_socket < 0 && m_failure.empty() && !m_connecting) connect();
        if (m_socket < 0) return tl::unexpected(std::string("not connected: ") + m_failure);
        const auto id = ++m_last_id;
        const auto body = nlohmann::json::array({0, id, name, params}).dump();
        const auto text = std::to_string(body.size()) + ":" + body;
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::send(m_socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return tl::unexpected(std::string("the connection to Marionette broke"));
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto reply = next_message(deadline);
            if (!reply) return tl::unexpected(name + ": no answer within " + std::to_string(limit.count()) + " ms");
            if (!reply->is_array() || reply->size() != 4 || (*reply)[1] != id) continue;
            if (!(*reply)[2].is_null()) return tl::unexpected(name + ": " + (*reply)[2].dump());
            return (*reply)[3];
        }
    }

    std::optional<nlohmann::json> next_message(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (const auto colon = m_received.find(':'); colon != std::string::npos) {
                const auto length = std::strtoull(m_received.c_str(), nullptr, 10);
                if (m_received.size() >= colon + 1 + length) {
                    auto message = nlohmann::json::parse(m_received.substr(colon + 1, length), nullptr, false);
                    m_received.erase(0, colon + 1 + length);
                    return message;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_socket, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char chunk[65536];
            const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            m_received.append(chunk, static_cast<std::size_t>(got));
        }
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_log;
    std::chrono::milliseconds m_start_limit;
    bool m_accept_insecure_certificates;
    std::string m_failure;
    bool m_connecting = false;
    pid_t m_pid = -1;
    int m_socket = -1;
    int m_last_id = 0;
    std::string m_received;
    std::string m_tab;
    std::string m_context = "content";
    nlohmann::json m_timeouts = nlohmann::json::object();
};

}  // namespace talv::test
