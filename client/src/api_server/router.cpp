#include "api_server/router.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_server/response.hpp"
#include "logging/log.hpp"
#include "logging/outside_text.hpp"

namespace talv::api_server {
namespace {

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

// The work's answer, handed on from this strand's current turn when the work never waited: the
// spawn of a coroutine that went through an asynchronous operation (this dispatch, which runs at
// once) completes in place, where one that never did completes in a later turn of the strand.
asio::awaitable<HttpResponse> answered_in_place(asio::awaitable<HttpResponse> work) {
    auto answer = co_await std::move(work);
    co_await asio::dispatch(asio::use_awaitable);
    co_return answer;
}

}  // namespace

std::chrono::steady_clock::duration test_setting_or(const char* variable, std::chrono::steady_clock::duration fallback) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long milliseconds = std::strtoull(value, &end, 10);
    if (*end != '\0' || milliseconds == 0) return fallback;
    return std::chrono::milliseconds(milliseconds);
}

const RouteLimits& route_limits() {
    static const RouteLimits limits = [] {
        RouteLimits set;
        set.write = test_setting_or("TALV_TEST_WRITE_LIMIT_MS", set.write);
        set.read = test_setting_or("TALV_TEST_READ_LIMIT_MS", set.read);
        return set;
    }();
    return limits;
}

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

HttpResponse server_too_busy() {
    auto response = api_error_response(ApiError::param_invalid_status(503, "等待处理的请求过多，请稍后重试"));
    add_cross_origin(response);
    return response;
}

Router::Router(RouterSettings settings)
    : m_settings(settings),
      m_host(fmt::format("127.0.0.1:{}", settings.host_port)),
      m_localhost(fmt::format("localhost:{}", settings.host_port)) {}

void Router::add(RouteGroup group, std::string method, std::string path, RouteHandler handler) {
    m_routes.push_back(Route{group, std::move(method), std::move(path), std::move(handler)});
}

std::chrono::steady_clock::duration Router::limit_of(RouteGroup group) const {
    return group == RouteGroup::Write ? m_settings.write_limit : m_settings.read_limit;
}

// One Host header naming this server, and an absolute-form target naming it too: a second Host
// header could otherwise carry a foreign name past a check that reads only the first.
bool Router::host_allowed(const HttpRequest& request) const {
    const auto names_this_server = [this](std::string_view host) {
        return equal_ignoring_case(host, m_host) || equal_ignoring_case(host, m_localhost);
    };
    if (request.header_count("host") != 1 || !names_this_server(*request.header("host"))) return false;
    return !request.authority || names_this_server(*request.authority);
}

const Router::Route* Router::find_route(const HttpRequest& request, std::string& allow) const {
    const bool head = request.method == "HEAD";
    for (const auto& route : m_routes) {
        if (route.path != request.path) continue;
        // HEAD runs the GET handler; the connection leaves the body out of the answer.
        if (route.method == request.method || (head && route.method == "GET")) return &route;
        if (!allow.empty()) allow += ',';
        allow += route.method;
        if (route.method == "GET") allow += ",HEAD";
    }
    return nullptr;
}

// The layers from the outside in, in one frame: request logging, cross-origin handling, then the
// route under its time limit or a fallback.
asio::awaitable<HttpResponse> Router::handle(HttpRequest request, ConnectionClock& clock) const {
    if (!host_allowed(request)) {
        co_return api_error_response(ApiError::param_invalid_status(403, "请求来源不被允许"));
    }
    // Header contents stay out of the log: they may carry anything the caller sent.
    const auto& log = request_log();
    const auto method = request.method;
    const auto uri = logging::bounded(request.target);
    const auto version = [version = request.version] { return fmt::format("HTTP/{}.{}", version / 10, version % 10); };
    const auto started = std::chrono::steady_clock::now();
    if (log->should_log(spdlog::level::debug)) {
        log->debug("started processing request method={} uri={} version={}", method, uri, version());
    }

    HttpResponse response;
    if (request.method == "OPTIONS") {
        response = preflight();
    } else {
        std::string allow;
        if (const Route* route = find_route(request, allow)) {
            // A write route may wait for the user at a PIN window: a caller that has left (its page
            // closed, its fetch aborted) must not have it carried out once the PIN is typed.
            const auto at_end = route->group == RouteGroup::Write ? AtConnectionEnd::Expires : AtConnectionEnd::Waits;
            auto limited = with_time_limit(route->handler, std::move(request), limit_of(route->group), clock, at_end);
            response = co_await std::move(limited);
        } else if (allow.empty()) {
            response = route_not_found();
        } else {
            response = method_not_allowed(std::move(allow));
        }
        add_cross_origin(response);
    }

    const bool failed = response.status >= 500 && response.status <= 599;
    if (!failed && !log->should_log(spdlog::level::debug)) co_return response;
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log->debug("finished processing request method={} uri={} version={} latency={} ms status={}", method, uri,
               version(), latency, response.status);
    if (failed) {
        log->error("response failed method={} uri={} version={} latency={} ms status={}", method, uri, version(),
                   latency, response.status);
    }
    co_return response;
}

asio::awaitable<HttpResponse> with_time_limit(const RouteHandler& work, HttpRequest request,
                                              std::chrono::steady_clock::duration limit, ConnectionClock& clock,
                                              AtConnectionEnd at_end) {
    // Everything below runs on the current executor (the connection's strand): the work, its
    // completion, the clock's expiry and this coroutine, so the race needs no lock and no thread
    // hands the request to another.
    struct Race {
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
    auto race = std::make_shared<Race>();
    request.deadline = started + limit;
    // A work that never waits is answered before co_spawn returns; one that waits settles the race
    // later, and then this coroutine waits for it as the race's waiter.
    asio::co_spawn(executor, answered_in_place(work(std::move(request))),
                   asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr error, HttpResponse answer) {
                       if (race->settled) return;
                       race->settle(error ? api_error_response(ApiError::internal("请求处理异常")) : std::move(answer));
                   }));
    if (race->settled) co_return std::move(*race->answer);
    const auto deadline = started + limit;
    clock.expire_at(deadline, [weak = std::weak_ptr<Race>(race), deadline] {
        const auto race = weak.lock();
        if (!race || race->settled) return;
        race->settled = true;
        race->cancel.emit(asio::cancellation_type::terminal);
        HttpResponse timed_out;
        // Before the deadline only the end of the connection ends the limit.
        timed_out.status = std::chrono::steady_clock::now() < deadline ? kCallerLeftStatus : kTimeLimitStatus;
        race->settle(std::move(timed_out));
    }, at_end);
    // From here the race owns this coroutine (as its waiter) and not the reverse, and the clock
    // only sees the race: a shutdown that drops the pending work frees both.
    Race* const shared = race.get();
    race.reset();
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResponse)>(
        [shared](auto handler) { shared->waiter.emplace(std::move(handler)); }, asio::use_awaitable);
    co_return co_await std::move(waiting);
}

}  // namespace talv::api_server
