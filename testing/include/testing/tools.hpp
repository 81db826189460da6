#pragma once
// What the tests that drive real programs share: outside tools run with their output (OpenSSL's
// command line above all, the judge of keys, requests, certificates and signatures), a free
// loopback port, and one command to a software token's control socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace talv::test {

struct ToolRun {
    int status = -1;  // the exit status; -1 when the tool did not run or was killed
    std::string output;  // standard output and standard error together
};

// A shell command (its caller bounds it in time, as `openssl` does).
inline ToolRun run_tool(const std::string& command) {
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// OpenSSL's command-line tool with `args`, at most 30 seconds.
inline ToolRun openssl(const std::string& args) { return run_tool("timeout 30 openssl " + args); }

// A path for a shell command line.
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// OpenSSL's verdict on an SM2 signature (DER) over the file `data` by the PEM public key in `key`,
// with SM3 and the default user id.
inline ToolRun openssl_sm2_verify(const std::filesystem::path& key, const std::filesystem::path& data,
                                  const std::filesystem::path& signature) {
    return openssl("pkeyutl -verify -pubin -inkey " + quoted(key) + " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                   quoted(data) + " -sigfile " + quoted(signature));
}

// A loopback port that was free a moment ago; -1 when none could be had.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// Whether `fd` becomes readable within `limit`.
inline bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// One JSON-line command to a software token's control socket; its answer, or a discarded value.
inline nlohmann::json token_control(const std::filesystem::path& socket_path, const nlohmann::json& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command.dump() + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            char chunk[65536];
            while (answer.find('\n') == std::string::npos && readable(fd, std::chrono::seconds(10))) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                answer.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    return nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
}

}  // namespace talv::test
