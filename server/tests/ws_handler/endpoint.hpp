#pragma once
// An in-process sidecar endpoint for the connection tests: the real listener and connection loop
// on ephemeral ports, with a stand-in dispatcher, and the log lines captured. Its coroutines live
// in endpoint.cpp, so the test files stay free of them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio_beast/websocket.hpp>

#include "protocol/messages.hpp"

namespace boost::asio::ssl {
class context;
}

namespace talv::server::test {

// Every log line of the process from construction on, as "LEVEL message".
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::size_t count(std::string_view text) const;
    // Waits until `times` lines contain `text`.
    bool wait_for(std::string_view text, std::size_t times = 1, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

    struct Sink;

private:
    std::shared_ptr<Sink> m_sink;
};

struct EndpointOptions {
    std::uint64_t max_live_secs = 0;
    std::optional<std::chrono::milliseconds> idle_limit;
    asio_beast::WsLimits limits;
    std::shared_ptr<boost::asio::ssl::context> tls;
    unsigned io_threads = 2;  // the runtime's event threads
};

// The stand-in dispatcher answers each op with success: "slow" after params.ms milliseconds;
// "pin" records (params.vendor, params.device_name, params.app_name) as verified; "pins" answers
// {"count": n}; "shutdown" raises the shutdown watch, as the sidecar's does; any other op {"echo": params}.
class Endpoint {
public:
    explicit Endpoint(EndpointOptions options = {});
    ~Endpoint();

    std::uint16_t port() const;
    void publish(protocol::WsEvent event);
    void shutdown();
    // Whether the listener has returned, within `limit`.
    bool wait_stopped(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace talv::server::test
