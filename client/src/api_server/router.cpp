#include "api_server/router.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_server/response.hpp"
#include "logging/log.hpp"

namespace talv::api_server {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool names_this_server(std::string_view host, std::uint16_t port) {
    const auto value = lower(host);
    return value == fmt::format("127.0.0.1:{}", port) || value == fmt::format("localhost:{}", port);
}

// One Host header naming this server, and an absolute-form target naming it too: a second Host
// header could otherwise carry a foreign name past a check that reads only the first.
bool host_allowed(const HttpRequest& request, std::uint16_t port) {
    if (request.header_count("host") != 1 || !names_this_server(*request.header("host"), port)) return false;
    return !request.authority || names_this_server(*request.authority, port);
}

const std::shared_ptr<spdlog::logger>& request_log() {
    static const auto log = logging::logger("talv_client::api_server::request");
    return log;
}

void add_cross_origin(HttpResponse& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Vary", "origin, access-control-request-method, access-control-request-headers");
}

HttpResponse preflight() {
    HttpResponse response;
    add_cross_origin(response);
    response.set_header("Access-Control-Allow-Methods", std::string(kAllowedMethods));
    response.set_header("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
    response.set_header("Access-Control-Max-Age", "600");
    return response;
}

}  // namespace

HttpResponse route_not_found() { return api_error_response(ApiError::param_invalid_status(404, "请求的路径不存在")); }

HttpResponse method_not_allowed(std::string allow) {
    auto response = api_error_response(ApiError::param_invalid_status(405, "请求方法不被该端点支持"));
    response.set_header("Allow", std::move(allow));
    return response;
}

HttpResponse header_too_large() {
    auto response = api_error_response(ApiError::param_invalid_status(431, "请求行和请求头过长"));
    add_cross_origin(response);
    return response;
}

Router::Router(RouterSettings settings) : m_settings(settings) {}

void Router::add(RouteGroup group, std::string method, std::string path, RouteHandler handler) {
    m_routes.push_back(Route{group, std::move(method), std::move(path), std::move(handler)});
}

std::chrono::steady_clock::duration Router::limit_of(RouteGroup group) const {
    return group == RouteGroup::Write ? m_settings.write_limit : m_settings.read_limit;
}

asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
    if (!host_allowed(request, m_settings.host_port)) {
        co_return api_error_response(ApiError::param_invalid_status(403, "请求来源不被允许"));
    }
    auto inner = logged(std::move(request));
    co_return co_await std::move(inner);
}

asio::awaitable<HttpResponse> Router::logged(HttpRequest request) const {
    // Header contents stay out of the log: they may carry anything the caller sent.
    const auto method = request.method;
    const auto uri = request.target;
    const auto version = fmt::format("HTTP/{}.{}", request.version / 10, request.version % 10);
    const auto started = std::chrono::steady_clock::now();
    request_log()->debug("started processing request method={} uri={} version={}", method, uri, version);
    auto inner = cross_origin(std::move(request));
    auto response = co_await std::move(inner);
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    request_log()->debug("finished processing request method={} uri={} version={} latency={} ms status={}", method, uri,
                  version, latency, response.status);
    if (response.status >= 500 && response.status <= 599) {
        request_log()->error("response failed method={} uri={} version={} latency={} ms status={}", method, uri, version,
                      latency, response.status);
    }
    co_return response;
}

asio::awaitable<HttpResponse> Router::cross_origin(HttpRequest request) const {
    if (request.method == "OPTIONS") co_return preflight();
    auto inner = dispatch(std::move(request));
    auto response = co_await std::move(inner);
    add_cross_origin(response);
    co_return response;
}

asio::awaitable<HttpResponse> Router::dispatch(HttpRequest request) const {
    std::string allow;
    const bool head = request.method == "HEAD";
    for (const auto& route : m_routes) {
        if (route.path != request.path) continue;
        if (route.method == request.method || (head && route.method == "GET")) {
            // HEAD runs the GET handler; the connection leaves the body out of the answer.
            auto limited = with_time_limit(route.handler, std::move(request), limit_of(route.group));
            co_return co_await std::move(limited);
        }
        if (!allow.empty()) allow += ',';
        allow += route.method;
        if (route.method == "GET") allow += ",HEAD";
    }
    if (allow.empty()) co_return route_not_found();
    co_return method_not_allowed(std::move(allow));
}

asio::awaitable<HttpResponse> with_time_limit(RouteHandler work, HttpRequest request,
                                              std::chrono::steady_clock::duration limit) {
    // Everything below runs on the current executor (the connection's strand): the work, its
    // completion, the timer's handler and this coroutine, so the race needs no lock and no thread
    // hands the request to another.
    struct Race {
        explicit Race(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        asio::cancellation_signal cancel;
        std::optional<HttpResponse> answer;
        std::optional<asio::any_completion_handler<void(HttpResponse)>> waiter;
        bool settled = false;

        void settle(HttpResponse response) {
            settled = true;
            if (!waiter) {
                answer = std::move(response);
                return;
            }
            auto resume = std::move(*waiter);
            waiter.reset();
            std::move(resume)(std::move(response));
        }
    };
    const auto started = std::chrono::steady_clock::now();
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(executor);
    asio::co_spawn(executor, work(std::move(request)),
                   asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr error, HttpResponse answer) {
                       if (race->settled) return;
                       race->timer.cancel();
                       race->settle(error ? api_error_response(ApiError::internal("请求处理异常")) : std::move(answer));
                   }));
    // A handler that never waited has queued its completion on the strand already: one turn lets it
    // in, and such a request never arms a timer.
    co_await asio::post(executor, asio::use_awaitable);
    if (race->settled) co_return std::move(*race->answer);

    race->timer.expires_at(started + limit);
    race->timer.async_wait(asio::bind_executor(executor, [race](const boost::system::error_code& ec) {
        if (ec || race->settled) return;
        race->settled = true;
        race->cancel.emit(asio::cancellation_type::terminal);
        HttpResponse timed_out;
        timed_out.status = 408;
        race->settle(std::move(timed_out));
    }));
    // From here the race owns this coroutine (as its waiter) and not the reverse: a shutdown that
    // drops the pending work and timer frees all three.
    Race* const shared = race.get();
    race.reset();
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResponse)>(
        [shared](auto handler) { shared->waiter.emplace(std::move(handler)); }, asio::use_awaitable);
    co_return co_await std::move(waiting);
}

}  // namespace talv::api_server
