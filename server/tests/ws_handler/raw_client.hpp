#pragma once
// A TCP connection to the endpoint driven byte by byte with blocking calls, for what a WebSocket
// client never does: staying silent, sending a request a byte at a time, holding a handshake open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace talv::server::test {

class RawClient {
public:
    explicit RawClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_open = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connected, and the server has not been seen to end the connection.
    bool connected() const { return m_open; }
    bool send(std::string_view bytes) {
        if (m_open && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) m_open = false;
        return m_open;
    }
    // Reads until `until` has arrived or the peer has ended its side (true), or `limit` passed (false).
    bool read_until(std::string_view until, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_received.find(until) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
            char buffer[4096];
            const auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_open = false;
                return true;
            }
            m_received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether the server closed the connection within `limit` (nothing it sent is expected).
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        pollfd ready{m_fd, POLLIN, 0};
        char byte;
        if (::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::recv(m_fd, &byte, 1, MSG_DONTWAIT) <= 0) m_open = false;
        return !m_open;
    }

private:
    int m_fd;
    bool m_open = false;
    std::string m_received;
};

}  // namespace talv::server::test
