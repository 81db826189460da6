#pragma once
// One HTTP/1.1 exchange with the real client's API on 127.0.0.1:10580, as a page's fetch makes it:
// the request text as given, the answer read until the client closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/tools.hpp"

namespace talv::test {

inline constexpr int kClientApiPort = 10580;

struct ApiReply {
    int status = 0;  // 0: no HTTP answer
    nlohmann::json body;
};

// Sends `request` (which should ask for "Connection: close") and reads the answer, waiting at most
// `limit` for each part of it; a chunked body is joined.
inline ApiReply api_exchange(const std::string& request, std::chrono::milliseconds limit) {
    ApiReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kClientApiPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == request.size()) {
            char chunk[4096];
            while (readable(fd, limit)) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                received.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    const auto head_end = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
    reply.status = std::atoi(received.c_str() + 9);
    std::string body = received.substr(head_end + 4);
    std::string head = received.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        std::string joined;
        for (std::size_t at = 0;;) {
            const auto line_end = body.find("\r\n", at);
            if (line_end == std::string::npos) break;
            const auto size = std::strtoul(body.c_str() + at, nullptr, 16);
            if (size == 0 || line_end + 2 + size > body.size()) break;
            joined += body.substr(line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
        body = joined;
    }
    reply.body = nlohmann::json::parse(body, nullptr, false);
    return reply;
}

}  // namespace talv::test
