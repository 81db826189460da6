#include <gtest/gtest.h>

#include <string>

#include <testing/ws_client.hpp>

#include "endpoint.hpp"

namespace {

using talv::server::test::Endpoint;

std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(Upgrade, RefusalsComeInTheirOrder) {
    Endpoint endpoint;
    const std::string port = std::to_string(endpoint.port());
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string name, request, status;
    };
    const Case kCases[] = {
        {"another path", "GET /other HTTP/1.1\r\n" + host + upgrade + key + version, "HTTP/1.1 404 Not Found"},
        {"a web page", "GET /ws HTTP/1.1\r\n" + host + "Origin: http://example.test\r\n" + upgrade + key + version,
         "HTTP/1.1 403 Forbidden"},
        {"a foreign host", "GET /ws HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n" + upgrade + key + version,
         "HTTP/1.1 403 Forbidden"},
        {"another port", "GET /ws HTTP/1.1\r\nHost: localhost:1\r\n" + upgrade + key + version, "HTTP/1.1 403 Forbidden"},
        {"no host", "GET /ws HTTP/1.1\r\n" + upgrade + key + version, "HTTP/1.1 403 Forbidden"},
        {"not GET", "POST /ws HTTP/1.1\r\n" + host + upgrade + key + version + "Content-Length: 0\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"no upgrade token", "GET /ws HTTP/1.1\r\n" + host + "Connection: keep-alive\r\nUpgrade: websocket\r\n" + key + version,
         "HTTP/1.1 400 Bad Request"},
        {"another protocol", "GET /ws HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: h2c\r\n" + key + version,
         "HTTP/1.1 400 Bad Request"},
        {"no key", "GET /ws HTTP/1.1\r\n" + host + upgrade + version, "HTTP/1.1 400 Bad Request"},
        {"version 8", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n", "HTTP/1.1 400 Bad Request"},
        {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + host + upgrade + key + version, "HTTP/1.0 426 Upgrade Required"},
        {"taken over", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + version, "HTTP/1.1 101 Switching Protocols"},
        {"localhost in any case", "GET /ws HTTP/1.1\r\nHost: LocalHost:" + port + "\r\nConnection: keep-alive, Upgrade\r\n"
                                  "Upgrade: WebSocket\r\n" + key + version,
         "HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A refusal closes the connection; the taken-over ones are dropped by the client's side.
        const auto answer = talv::test::raw_http_exchange(endpoint.port(), c.request + "\r\n", std::chrono::milliseconds(2000));
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }
}

}  // namespace
