/*
 * Checks the WebSocket upgrade rules at two levels. The first test sends raw request text to a
 * live endpoint and compares the status line that comes back. The second calls handle_ws_upgrade
 * directly with a chosen port and scheme, so ports 80 and 443 can be covered without listening on
 * them. Both are tables of cases around an otherwise valid request, so an unexpected status points
 * to the part that was varied.
 */
#include <gtest/gtest.h>

#include <string>

#include <testing/ws_client.hpp>

#include "endpoint.hpp"
#include "ws_handler/upgrade.hpp"

namespace {

using talv::server::test::Endpoint;
using talv::server::ws_handler::Scheme;

// Without a CR LF, find gives npos and the whole text is returned, so an empty answer stays empty
// and fails the comparison instead of throwing.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(Upgrade, RefusalsComeInTheirOrder) {
    Endpoint endpoint;
    const std::string port = std::to_string(endpoint.port());
    // The endpoint's port is known only at run time and Host must name it. Each piece ends its own
    // lines with CR LF, so a case can leave out, repeat or replace one; the blank line that ends
    // the head is added when the request is sent.
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    // A fixed key is enough, since only the status line is compared.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string name, request, status;
    };
    // Each refusal departs from the accepted request in one respect. "Host: localhost:1" has an
    // accepted name but the wrong port, so it gets 403. "Connection: keep-alive" lacks the upgrade
    // token and gets 400, while "keep-alive, Upgrade" in the last case gets 101, so the header has
    // to be read as a list.
    const Case kCases[] = {
        {"another path", "GET /other HTTP/1.1\r\n" + host + upgrade + key + version, "HTTP/1.1 404 Not Found"},
        {"a web page", "GET /ws HTTP/1.1\r\n" + host + "Origin: http://example.test\r\n" + upgrade + key + version,
         "HTTP/1.1 403 Forbidden"},
        {"a foreign host", "GET /ws HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n" + upgrade + key + version,
         "HTTP/1.1 403 Forbidden"},
        {"another port", "GET /ws HTTP/1.1\r\nHost: localhost:1\r\n" + upgrade + key + version, "HTTP/1.1 403 Forbidden"},
        {"no host", "GET /ws HTTP/1.1\r\n" + upgrade + key + version, "HTTP/1.1 403 Forbidden"},
        // A second Host is refused whichever comes first, even the same one again.
        {"a foreign second host", "GET /ws HTTP/1.1\r\n" + host + "Host: evil.example:80\r\n" + upgrade + key + version,
         "HTTP/1.1 403 Forbidden"},
        {"a foreign first host", "GET /ws HTTP/1.1\r\nHost: evil.example:80\r\n" + host + upgrade + key + version,
         "HTTP/1.1 403 Forbidden"},
        {"the host twice", "GET /ws HTTP/1.1\r\n" + host + host + upgrade + key + version, "HTTP/1.1 403 Forbidden"},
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
    // One endpoint serves the whole table, so a refused request must leave it able to answer the
    // next.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A refusal closes the connection; the taken-over ones are dropped by the client's side.
        const auto answer = talv::test::raw_http_exchange(endpoint.port(), c.request + "\r\n", std::chrono::milliseconds(2000));
        // The full status line is compared, including the version: the HTTP/1.0 request is
        // answered as HTTP/1.0. On a mismatch the whole answer is printed.
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }
}

// Standard clients leave the port out of Host when it is the scheme's default; every other rule stays.
TEST(Upgrade, HostWithoutAPortOnlyOnTheSchemesDefaultPort) {
    struct Case {
        std::string name;
        Scheme scheme;
        std::uint16_t port;
        std::string host;
        unsigned status;
    };
    const Case kCases[] = {
        {"ws on 80, the bare address", Scheme::Ws, 80, "127.0.0.1", 101},
        {"ws on 80, bare localhost in any case", Scheme::Ws, 80, "LocalHost", 101},
        {"ws on 80, with the port", Scheme::Ws, 80, "127.0.0.1:80", 101},
        {"wss on 443, bare localhost", Scheme::Wss, 443, "localhost", 101},
        {"wss on 443, with the port", Scheme::Wss, 443, "127.0.0.1:443", 101},
        {"wss on 80, bare", Scheme::Wss, 80, "127.0.0.1", 403},
        {"ws on 443, bare", Scheme::Ws, 443, "127.0.0.1", 403},
        {"ws on 8080, bare", Scheme::Ws, 8080, "localhost", 403},
        {"ws on 80, a foreign host", Scheme::Ws, 80, "127.0.0.2", 403},
        {"ws on 80, another port", Scheme::Ws, 80, "127.0.0.1:8080", 403},
        {"ws on 80, an empty port", Scheme::Ws, 80, "127.0.0.1:", 403},
        {"ws on 80, a port twice", Scheme::Ws, 80, "localhost:80:80", 403},
        {"ws on 8080, a longer port", Scheme::Ws, 8080, "127.0.0.1:18080", 403},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case: the Origin appended at the end of the round would otherwise
        // carry over and turn the later 101 cases into 403.
        talv::asio_beast::UpgradeRequest request;
        request.method = "GET";
        request.target = "/ws";
        request.headers = {{"Host", c.host},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
        EXPECT_EQ(talv::server::ws_handler::handle_ws_upgrade(request, c.port, c.scheme).status, c.status);
        // A web page stays refused on the default port too.
        request.headers.emplace_back("Origin", "http://example.test");
        // This tells most for the 101 rows, where the added Origin is the only change between the
        // two calls and must turn the answer into 403.
        EXPECT_EQ(talv::server::ws_handler::handle_ws_upgrade(request, c.port, c.scheme).status, 403u);
    }
}

}  // namespace
