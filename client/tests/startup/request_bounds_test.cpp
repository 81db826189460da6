// What the real client holds for the requests of the desk's programs and pages: large bodies that
// wait at a PIN window, bytes sent behind a waiting request by callers that then leave, heads that
// arrive slowly, and more connections than its descriptors allow. Its memory stays bounded and
// goes back when the requests are gone, a head is cut at its own limit, and /version keeps
// answering.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "client_program.hpp"
#include "startup/run_client.hpp"
#include "testing/loopback_road.hpp"
#include "testing/many_connections.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kHeadLimit = 1500ms;

// A figure of /proc/<pid>/status ("VmRSS", "VmHWM") in bytes; 0 when it cannot be read.
std::uint64_t memory_figure(pid_t pid, const std::string& name) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// The peak is read from the high-water mark, which only a reset moves down.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// A blocking loopback connection to the client's API.
class Caller {
public:
    Caller() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(talv::startup::kApiPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Caller() { ::close(m_fd); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }

    // Sends all of `bytes` unless the client closes first or stops taking them for 30 s.
    void send_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            pollfd writable{m_fd, POLLOUT, 0};
            if (::poll(&writable, 1, 30000) != 1) return;
            const auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads what has come without waiting; true once the client has closed its side.
    bool read_now() {
        char chunk[4096];
        while (true) {
            const auto n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                m_received.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    const std::string& received() const { return m_received; }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_received;
};

// Each request from an origin of its own (`origin`): they wait for the PIN window side by side,
// each first in its origin's turn.
std::string post_head(const std::string& target, const std::string& origin, std::uint64_t body_bytes) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nOrigin: http://{}.test\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                       target, origin, body_bytes);
}

// A new identity's key pair: its request waits at the set-PIN window nobody answers (the client
// runs without a display), and then behind it for the window.
std::string genkey_body(const std::string& name, std::size_t size) {
    const std::string start = R"({"name":")" + name + R"(","alg":"sm2","filler":")";
    const std::string end = "\"}";
    return start + std::string(size - start.size() - end.size(), 'f') + end;
}

int count_lines(const talv::test::ClientProgram& client, const std::string& start) {
    int seen = 0;
    for (const auto& message : client.log_messages()) seen += message.rfind(start, 0) == 0;
    return seen;
}

bool version_answers() {
    const auto answer = talv::test::exchange_by({}, talv::startup::kApiPort,
                                                "GET /version HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n");
    return answer && answer->starts_with("HTTP/1.1 200 OK");
}

TEST(RequestBounds, MemoryHeldForRequestsIsBoundedAndGoesBackWhenTheyAreGone) {
    talv::test::TempDir home;
    // The sanitizer keeps blocks freed by the client mapped for a while (256 MiB of them by
    // default): with less, the figures show what the client itself keeps.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    talv::test::ClientProgram client(
        TALV_CLIENT_EXE, home.path(),
        {{"TALV_LOG", "info,talv_client::api_server::request=debug"},
         {"TALV_TEST_HEAD_LIMIT_MS", std::to_string(kHeadLimit.count())},
         {"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=16"}});
    ASSERT_TRUE(client.wait_for_log("INFO talv_client 后台服务已启动，GUI 启动中", 60s));
    ASSERT_TRUE(talv::test::wait_until([] { return version_answers(); }, 60s));
    const pid_t pid = client.pid();
    // Within this of where it started once the requests are gone: what the runtime keeps for
    // itself between requests, not what they took.
    constexpr std::uint64_t kNearStart = 48 * kMiB;
    // The most the requests may hold together (two of the largest and the small requests' share),
    // with what the handling adds around it.
    constexpr std::uint64_t kBound = 162 * kMiB + 64 * kMiB;

    {
        SCOPED_TRACE("ten waiting requests with bodies of 60 MiB");
        const auto start = memory_figure(pid, "VmRSS");
        reset_peak(pid);
        constexpr int kRequests = 10;
        std::vector<std::unique_ptr<Caller>> callers;
        std::vector<std::thread> senders;
        for (int i = 0; i < kRequests; ++i) {
            callers.push_back(std::make_unique<Caller>());
            ASSERT_TRUE(callers.back()->connected());
            senders.emplace_back([&caller = *callers.back(), i] {
                const auto body = genkey_body(fmt::format("large-{}", i), 60 * kMiB);
                caller.send_all(post_head(fmt::format("/soft/genkey?n={}", i), fmt::format("large-{}", i), body.size()) + body);
            });
        }
        for (auto& sender : senders) sender.join();
        // Every request is either being handled (waiting for its window) or refused.
        const auto refused = [&] {
            int count = 0;
            for (auto& caller : callers) {
                caller->read_now();
                count += caller->received().starts_with("HTTP/1.1 503 ");
            }
            return count;
        };
        ASSERT_TRUE(talv::test::wait_until(
            [&] { return refused() + count_lines(client, "DEBUG talv_client::api_server::request started processing request method=POST uri=/soft/genkey?n=") == kRequests; },
            60s));
        const auto peak = memory_figure(pid, "VmHWM");
        EXPECT_LT(peak - start, kBound) << "from " << start / kMiB << " MiB to " << peak / kMiB << " MiB";
        EXPECT_GT(refused(), 0);
        EXPECT_TRUE(version_answers());
        callers.clear();
        EXPECT_TRUE(talv::test::wait_until([&] { return memory_figure(pid, "VmRSS") < start + kNearStart; }, 20s))
            << "from " << start / kMiB << " MiB to " << memory_figure(pid, "VmRSS") / kMiB << " MiB";
    }

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(fmt::format("round {} of six waiting requests with 64 MiB sent behind each, then left", round));
        const auto start = memory_figure(pid, "VmRSS");
        reset_peak(pid);
        const std::string behind(64 * kMiB, 'p');
        std::vector<std::unique_ptr<Caller>> callers;
        std::vector<std::thread> senders;
        for (int i = 0; i < 6; ++i) {
            callers.push_back(std::make_unique<Caller>());
            ASSERT_TRUE(callers.back()->connected());
            senders.emplace_back([&caller = *callers.back(), &behind, round, i] {
                const auto body = genkey_body(fmt::format("behind-{}-{}", round, i), 100);
                caller.send_all(post_head("/soft/genkey", fmt::format("behind-{}", i), body.size()) + body);
                caller.send_all(behind);
            });
        }
        // Each send ends when the client has taken it all, or has closed the connection of a
        // caller that sent more than it holds.
        for (auto& sender : senders) sender.join();
        EXPECT_LT(memory_figure(pid, "VmHWM") - start, kBound);
        EXPECT_TRUE(version_answers());
        callers.clear();
        EXPECT_TRUE(talv::test::wait_until([&] { return memory_figure(pid, "VmRSS") < start + kNearStart; }, 20s))
            << "from " << start / kMiB << " MiB to " << memory_figure(pid, "VmRSS") / kMiB << " MiB";
    }

    {
        SCOPED_TRACE("300 heads of 1,000 KiB that never end, a byte every 200 ms");
        const auto start = memory_figure(pid, "VmRSS");
        reset_peak(pid);
        std::vector<std::unique_ptr<Caller>> callers;
        const std::string head = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nX-Filler: " + std::string(1000 * 1024, 'h');
        const auto opened = Clock::now();
        for (int i = 0; i < 300; ++i) {
            callers.push_back(std::make_unique<Caller>());
            ASSERT_TRUE(callers.back()->connected());
            ::fcntl(callers.back()->fd(), F_SETFL, O_NONBLOCK);
            (void)::send(callers.back()->fd(), head.data(), head.size(), MSG_NOSIGNAL);
        }
        std::vector<bool> closed(callers.size(), false);
        std::size_t open = callers.size();
        while (open > 0 && Clock::now() - opened < kHeadLimit + 20s) {
            for (std::size_t i = 0; i < callers.size(); ++i) {
                if (closed[i]) continue;
                if (callers[i]->read_now()) {
                    closed[i] = true;
                    --open;
                    continue;
                }
                (void)::send(callers[i]->fd(), "h", 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(open, 0u) << "heads still open " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - opened).count()
                            << " s after they began";
        for (const auto& caller : callers) {
            const auto& received = caller->received();
            EXPECT_TRUE(received.empty() || received.starts_with("HTTP/1.1 503 ")) << received.substr(0, 200);
        }
        EXPECT_LT(memory_figure(pid, "VmHWM") - start, kBound);
        callers.clear();
        EXPECT_TRUE(version_answers());
    }

    {
        SCOPED_TRACE("a short head, a byte every 200 ms");
        Caller slow;
        ASSERT_TRUE(slow.connected());
        const std::string head = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nX-Slow: ";
        const auto started = Clock::now();
        for (std::size_t sent = 0; !slow.read_now() && Clock::now() - started < kHeadLimit + 20s; ++sent) {
            (void)::send(slow.fd(), sent < head.size() ? &head[sent] : "s", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
        const auto took = Clock::now() - started;
        EXPECT_GE(took, kHeadLimit);
        EXPECT_LT(took, kHeadLimit + 5s);
        EXPECT_EQ(slow.received(), "");
    }
    EXPECT_EQ(count_lines(client, "ERROR talv_client::api_server accept error"), 0);
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

// Started with 300 descriptors, the client takes 500 idle connections: it keeps as many as its
// descriptors allow beside its own, closes the longest idle ones to take new ones, and answers
// /version on the next connection.
TEST(RequestBounds, ConnectionsStayBelowTheDescriptorLimit) {
    constexpr rlim_t kDescriptors = 300;
    constexpr std::size_t kIdle = 500;
    talv::test::TempDir home;
    talv::test::ClientProgram client(TALV_CLIENT_EXE, home.path(), {}, {}, {}, [] {
        const rlimit limit{kDescriptors, kDescriptors};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    ASSERT_TRUE(client.wait_for_log("INFO talv_client 后台服务已启动，GUI 启动中", 60s));
    ASSERT_TRUE(talv::test::wait_until([] { return version_answers(); }, 60s));
    const talv::test::ManyConnections idle(talv::startup::kApiPort, kIdle);
    ASSERT_EQ(idle.connected(), kIdle);
    EXPECT_TRUE(talv::test::wait_until([] { return version_answers(); }, 10s));
    // The client's own descriptors and the connections it kept stay within its limit, and
    // it met no end of them.
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", client.pid()))) {
        (void)entry;
        ++open;
    }
    EXPECT_LT(open, kDescriptors);
    EXPECT_EQ(count_lines(client, "ERROR talv_client::api_server accept error"), 0);
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

}  // namespace
