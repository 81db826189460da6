#pragma once
// More loopback connections than a process may hold under the usual soft limit of 1,024 open
// files, which most systems start a program with under a much higher hard limit: a server started
// that way must still take them all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talv::test {

inline constexpr rlim_t kUsualSoftLimit = 1024;

// Whether the hard limit of open files lets a process hold `descriptors` of them.
inline bool hard_limit_allows(std::size_t descriptors) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= descriptors);
}

// For a program about to be executed (system calls only): the soft limit of open files at 1,024,
// the hard one as it was. False when it could not be set.
inline bool usual_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = kUsualSoftLimit;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// `count` connections to 127.0.0.1:`port`, held until the object goes; the test's own soft limit
// is raised to the hard one meanwhile, so that it can hold them.
class ManyConnections {
public:
    ManyConnections(std::uint16_t port, std::size_t count) {
        ::getrlimit(RLIMIT_NOFILE, &m_own);
        rlimit raised = m_own;
        raised.rlim_cur = m_own.rlim_max == RLIM_INFINITY ? 4 * count + kUsualSoftLimit : m_own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            m_fds.push_back(fd);
        }
    }
    ~ManyConnections() {
        for (const int fd : m_fds) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_own);
    }
    ManyConnections(const ManyConnections&) = delete;
    ManyConnections& operator=(const ManyConnections&) = delete;

    std::size_t connected() const { return m_fds.size(); }

    void send_each(std::string_view bytes) const {
        for (const int fd : m_fds) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // How many connections got an answer that begins with `prefix` within `limit`.
    std::size_t answered_with(std::string_view prefix, std::chrono::milliseconds limit) const {
        std::vector<std::string> received(m_fds.size());
        std::vector<pollfd> waiting;
        for (const int fd : m_fds) waiting.push_back({fd, POLLIN, 0});
        std::size_t answered = 0;
        std::size_t open = waiting.size();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
                char chunk[256];
                const auto n = ::recv(waiting[i].fd, chunk, sizeof chunk, 0);
                if (n > 0) received[i].append(chunk, static_cast<std::size_t>(n));
                if (n > 0 && received[i].size() < prefix.size()) continue;
                answered += received[i].starts_with(prefix);
                waiting[i].fd = -1;  // poll passes over it from now on
                --open;
            }
        }
        return answered;
    }

private:
    rlimit m_own{};
    std::vector<int> m_fds;
};

}  // namespace talv::test
