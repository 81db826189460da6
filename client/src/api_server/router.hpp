#pragma once
// Our own small router: the route table with its two time-limited groups, the path and method
// fallbacks, HEAD, the cross-origin layer with preflight answers, request logging, and the
// Host check that keeps pages on other host names (DNS rebinding) away from the routes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_server/connection_clock.hpp"
#include "api_server/http_types.hpp"
#include "services/ws_client/request.hpp"

namespace talv::api_server {

namespace asio = boost::asio;

using RouteHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest)>;

enum class RouteGroup { Write, Read };

// The write and the read group's time limits: 300 s and 30 s. A test may shorten them for a run of
// the client with TALV_TEST_WRITE_LIMIT_MS and TALV_TEST_READ_LIMIT_MS, in milliseconds, honoured
// only when set to a positive number and read once, at the first call: settings for tests only.
std::chrono::steady_clock::duration default_write_limit();
std::chrono::steady_clock::duration default_read_limit();

struct RouterSettings {
    std::uint16_t host_port = 10580;  // the port actually bound: the Host header must name it
    std::chrono::steady_clock::duration write_limit = default_write_limit();
    std::chrono::steady_clock::duration read_limit = default_read_limit();
    // each sidecar operation a USB-key route waits for
    std::uint64_t sidecar_limit_secs = services::ws_client::kSidecarOperationLimitSecs;
};

inline constexpr std::string_view kAllowedMethods = "GET,OPTIONS,POST,PUT,DELETE,PATCH,HEAD";
inline constexpr std::string_view kAllowedHeaders =
    "accept,accept-language,connection,content-language,content-type,content-length,host,"
    "access-control-allow-headers,access-control-allow-methods,access-control-allow-origin,"
    "access-control-expose-headers,access-control-max-age,referer,etag,date";

class Router {
public:
    explicit Router(RouterSettings settings);

    // Registers one route; paths match exactly and case-sensitively.
    void add(RouteGroup group, std::string method, std::string path, RouteHandler handler);

    // Answers one request through every layer, the route's time limit kept on the connection's
    // `clock`. The router must outlive the call, not the handlers it starts: a handler abandoned
    // at its time limit keeps only its own copies.
    asio::awaitable<HttpResponse> handle(HttpRequest request, ConnectionClock& clock) const;

private:
    struct Route {
        RouteGroup group;
        std::string method;
        std::string path;
        RouteHandler handler;
    };

    // The route for the request's path and method, or none with `allow` naming the methods the
    // path takes (empty when the path is unknown).
    const Route* find_route(const HttpRequest& request, std::string& allow) const;
    bool host_allowed(const HttpRequest& request) const;
    std::chrono::steady_clock::duration limit_of(RouteGroup group) const;

    RouterSettings m_settings;
    std::vector<Route> m_routes;
    std::string m_host, m_localhost;  // the two Host values naming this server, in lower case
};

// Runs `work` on the current executor and answers 408 (empty body) as soon as `limit` passes,
// without waiting for it: the work is sent a cancellation and abandoned at its next waiting point.
// The limit is kept on `clock`, which it replaces the limit of; with AtConnectionEnd::Expires the
// end of the connection abandons the work the same way. The current executor must be the strand of
// `clock` (or single-threaded): the race is settled there. `work` is called at once.
asio::awaitable<HttpResponse> with_time_limit(const RouteHandler& work, HttpRequest request,
                                              std::chrono::steady_clock::duration limit, ConnectionClock& clock,
                                              AtConnectionEnd at_end = AtConnectionEnd::Waits);

// The fallbacks' answers.
HttpResponse route_not_found();
HttpResponse method_not_allowed(std::string allow);

// The answer to a request whose line and headers go past the server's limit: the 431 envelope
// with the cross-origin headers, given before any header could be looked at.
HttpResponse header_too_large();

}  // namespace talv::api_server
