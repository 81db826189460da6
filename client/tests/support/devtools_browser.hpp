#pragma once
// Headless Chromium driven through its DevTools protocol on a pipe (--remote-debugging-pipe: JSON
// messages ended by a NUL byte, read by the browser on descriptor 3 and written on 4), so that a test
// opens pages, answers a site's permission as its user would and runs the pages' own scripts.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace talv::test {

class DevToolsBrowser {
public:
    // Starts Chromium with a profile of its own (`profile`, which may already hold preferences),
    // nothing that phones home, and `flags`; its output goes to `log`. Headless, or with its windows
    // on the X `display` (where it shows its questions to the user instead of taking them as Blocked).
    DevToolsBrowser(const std::filesystem::path& profile, const std::vector<std::string>& flags, const std::filesystem::path& log,
                    const std::string& display = {}) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        // Above 4, so that handing the browser its end as 3 and 4 overwrites nothing.
        m_socket = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
        const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
        ::close(ends[0]);
        ::close(ends[1]);
        std::vector<std::string> argv = {"chromium", "--disable-gpu", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                                         "--user-data-dir=" + profile.string(), "--remote-debugging-pipe"};
        // Its sandbox refuses to run as root, and only there.
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
        if (display.empty()) argv.push_back("--headless");
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back("about:blank");
        const std::vector<std::pair<int, int>> handed = {{theirs, 3}, {theirs, 4}};
        std::map<std::string, std::string> environment;
        if (!display.empty()) environment["DISPLAY"] = display;
        m_browser = std::make_unique<Child>(argv, environment, log, handed);
        ::close(theirs);
    }
    ~DevToolsBrowser() {
        if (m_browser && m_browser->running()) call("Browser.close", nlohmann::json::object(), {}, std::chrono::seconds(5));
        m_browser.reset();
        if (m_socket >= 0) ::close(m_socket);
    }
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // The reply to `method` (its "result", or the whole reply when it holds an "error"), sent to the
    // page of `session` when one is named; a discarded value when none came within `limit`. Events
    // met meanwhile are dropped.
    nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& session = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        nlohmann::json message = {{"id", ++m_last_id}, {"method", method}, {"params", params}};
        if (!session.empty()) message["sessionId"] = session;
        const auto text = message.dump() + '\0';
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::send(m_socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return nlohmann::json(nlohmann::json::value_t::discarded);
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto reply = next_message(deadline);
            if (reply.is_discarded()) return reply;
            if (reply.value("id", 0) == m_last_id) return reply.contains("error") ? reply : reply["result"];
        }
    }

    // A new tab on `url`, its page loaded: the session to address it by; empty when it did not load.
    std::string open(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto target = call("Target.createTarget", {{"url", url}});
        if (target.is_discarded() || !target.contains("targetId")) return {};
        const auto attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        if (attached.is_discarded() || !attached.contains("sessionId")) return {};
        const std::string session = attached["sessionId"];
        const auto loaded = [&] {
            return evaluate(session, "location.href + ' ' + document.readyState", std::chrono::seconds(5)) == url + " complete";
        };
        return wait_until(loaded, limit) ? session : std::string();
    }

    // The value of `expression` in the page of `session`, a promise awaited; {"exception": what
    // was thrown} when it threw or rejected, or when the browser did not answer.
    nlohmann::json evaluate(const std::string& session, const std::string& expression,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto reply =
            call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session, limit);
        if (reply.is_discarded() || reply.contains("error")) return {{"exception", reply.dump()}};
        if (reply.contains("exceptionDetails")) return {{"exception", reply["exceptionDetails"].dump()}};
        return reply["result"].value("value", nlohmann::json());
    }

    // Sets the site `origin`'s permission `name` ("granted", "denied" or "prompt"): empty, or the
    // browser's refusal.
    std::string set_permission(const std::string& origin, const std::string& name, const std::string& setting) {
        const auto reply = call("Browser.setPermission", {{"permission", {{"name", name}}}, {"setting", setting}, {"origin", origin}});
        return reply.is_object() && !reply.contains("error") ? std::string() : reply.dump();
    }

private:
    nlohmann::json next_message(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (const auto end = m_received.find('\0'); end != std::string::npos) {
                auto message = nlohmann::json::parse(m_received.substr(0, end), nullptr, false);
                m_received.erase(0, end + 1);
                return message;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_socket, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            char chunk[65536];
            const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            m_received.append(chunk, static_cast<std::size_t>(got));
        }
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }

    int m_socket = -1;
    int m_last_id = 0;
    std::string m_received;
    std::unique_ptr<Child> m_browser;
};

}  // namespace talv::test
