/*
 * Builds the route table of the local HTTP API and runs it on the loopback addresses. Each table
 * entry is an adapter that copies the shared state, extracts any input, awaits a handler and turns
 * its result into a response, so handlers get no HttpRequest. serve_api binds IPv4 first, builds
 * the router with the port it got, then tries IPv6; serving starts only after both binds are
 * settled. spawn_api_server runs this as a task and ends the client when an address was refused.
 */
#include "api_server/api_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "api_server/extract.hpp"
#include "api_server/handlers/soft.hpp"
#include "api_server/handlers/ukey.hpp"
#include "api_server/handlers/version.hpp"
#include "api_server/server.hpp"
#include "logging/log.hpp"

namespace talv::api_server {
namespace asio = boost::asio;
using handlers::RouterState;
using services::ws_client::AppState;
using services::ws_client::LinkState;

namespace {

const std::shared_ptr<spdlog::logger>& api_log() {
    static const auto log = logging::logger("talv_client::api_server");
    return log;
}

// A server task ends only on a failure.
void log_server_end(std::exception_ptr error, std::string text) {
    // After an exception `text` is just the default-constructed result and tells nothing, so a
    // fixed text takes its place.
    if (error) text = "服务运行出错: 未知异常";
    api_log()->error("HTTP 服务运行错误: {}", text);
}

// Route adapters: extract the input (a refusal is the answer and the handler does not run), then
// answer the handler's result. Everything is taken by value: an abandoned handler owns its state.
enum class InputSource { Body, Query };

// The Origin header as sent, taken out of the request (the handler keeps it without a copy);
// repeated ones joined by ", " as a field's values are, which no browser sends: such a request
// keeps nothing.
std::optional<std::string> take_origin(HttpRequest& request) {
    std::optional<std::string> origin;
    for (auto& [name, value] : request.headers) {
        if (!equal_ignoring_case(name, "origin")) continue;
        if (origin) {
            *origin += ", ";
            *origin += value;
        } else {
            // The first value is moved out, so whatever reads Origin from the request must run
            // before this. Values "a" and "b" come out as "a, b"; the blank after the comma is
            // what pin_scope looks for.
            origin = std::move(value);
        }
    }
    return origin;
}

template <typename Input, InputSource Source>
asio::awaitable<HttpResponse> input_route(handlers::InputHandler<Input> handler, RouterState shared, HttpRequest request) {
    auto input = Source == InputSource::Body ? extract_json<Input>(request) : extract_query<Input>(request);
    if (!input) co_return api_error_response(input.error());
    // Goes into this request's own copy of the state, and before the headers are released below,
    // since the origin is moved out of them.
    shared.origin = take_origin(request);
    shared.deadline = request.deadline;
    // The handler has what it needs; the request's room stays held until it is answered.
    BodyText().swap(request.body);
    // Swapping with an empty temporary gives the memory back now; clear() could keep the capacity
    // for as long as the handler runs.
    decltype(request.headers)().swap(request.headers);
    // An awaitable is lazy: this call only moves the state and the input into the handler's frame,
    // and its body starts at the co_await.
    auto running = handler(std::move(shared), std::move(*input));
    co_return into_response(co_await std::move(running));
}

// Leaves the request unread, so the handler gets the state as the table holds it: no origin, and a
// deadline of max.
asio::awaitable<HttpResponse> plain_route(handlers::PlainHandler handler, RouterState shared, HttpRequest) {
    auto running = handler(std::move(shared));
    co_return into_response(co_await std::move(running));
}

template <typename Input, InputSource Source>
RouteHandler with_input(handlers::InputHandler<Input> handler, RouterState shared) {
    // The closure serves many requests and is not mutable, so each call copies `shared`: the
    // origin and deadline written for one request never reach another.
    return [handler, shared](HttpRequest request) {
        return input_route<Input, Source>(handler, shared, std::move(request));
    };
}

template <typename Input>
RouteHandler with_body(handlers::InputHandler<Input> handler, RouterState shared) {
    return with_input<Input, InputSource::Body>(handler, std::move(shared));
}

template <typename Input>
RouteHandler with_query(handlers::InputHandler<Input> handler, RouterState shared) {
    return with_input<Input, InputSource::Query>(handler, std::move(shared));
}

RouteHandler without_input(handlers::PlainHandler handler, RouterState shared) {
    return [handler, shared](HttpRequest request) { return plain_route(handler, shared, std::move(request)); };
}

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<LinkState> link, std::shared_ptr<state::PinState> pins,
                                     std::shared_ptr<AppState> app, RouterSettings settings) {
    using namespace handlers;
    // Set by position, so the member order in RouterState matters. Origin and deadline keep their
    // defaults here; input_route fills them per request.
    const RouterState shared{std::move(link), std::move(pins), std::move(app), settings.sidecar_limit_secs};
    auto router = std::make_shared<Router>(settings);
    const auto write = RouteGroup::Write;
    router->add(write, "POST", "/soft/genkey", with_body<GenKeyRequest>(soft_genkey, shared));
    router->add(write, "POST", "/soft/install-cert", with_body<InstallCertRequest>(soft_install_cert, shared));
    router->add(write, "POST", "/soft/sign", with_body<SignRequest>(soft_sign, shared));
    router->add(write, "POST", "/soft/csr", with_body<SoftCsrRequest>(soft_csr, shared));
    router->add(write, "DELETE", "/soft/delete", with_query<DeleteQuery>(soft_delete, shared));
    router->add(write, "POST", "/ukey/genkey", with_body<UkeyGenKeyRequest>(ukey_genkey, shared));
    router->add(write, "POST", "/ukey/install-cert", with_body<UkeyInstallCertRequest>(ukey_install_cert, shared));
    router->add(write, "POST", "/ukey/sign", with_body<UkeySignRequest>(ukey_sign, shared));
    router->add(write, "POST", "/ukey/decrypt", with_body<UkeyDecryptRequest>(ukey_decrypt, shared));
    router->add(write, "POST", "/ukey/csr", with_body<UkeyCsrRequest>(ukey_csr, shared));
    const auto read = RouteGroup::Read;
    router->add(read, "GET", "/version", without_input(get_version, shared));
    router->add(read, "GET", "/soft/pubkey", with_query<NameQuery>(soft_pubkey, shared));
    router->add(read, "GET", "/soft/cert", with_query<NameQuery>(soft_get_cert, shared));
    router->add(read, "GET", "/soft/list", without_input(soft_list, shared));
    router->add(read, "GET", "/ukey/devices", without_input(ukey_devices, shared));
    router->add(read, "GET", "/ukey/pubkey", with_query<DeviceQuery>(ukey_pubkey, shared));
    router->add(read, "GET", "/ukey/cert", with_query<DeviceQuery>(ukey_get_cert, shared));
    return router;
}

asio::awaitable<std::string> serve_api(std::shared_ptr<LinkState> link, std::shared_ptr<state::PinState> pins,
                                       std::shared_ptr<AppState> app, std::uint16_t port,
                                       std::function<void(BindRefusal)> refused) {
    const auto executor = co_await asio::this_coro::executor;
    // Holds `refused` by reference, which works because both live in this coroutine's frame. The
    // check is needed because the default argument is an empty function, and calling one throws.
    const auto refuse = [&refused](std::string address, const std::string& error) {
        if (refused) refused(BindRefusal{std::move(address), error});
    };
    api_log()->info("启动 API 服务，监听地址: http://{}", fmt::format("127.0.0.1:{}", port));
    auto listener = ApiListener::bind(executor, port);
    if (!listener) {
        refuse(fmt::format("127.0.0.1:{}", port), listener.error().cause);
        co_return std::move(listener.error().text);
    }
    RouterSettings settings;
    // Set before build_router, which takes the settings by value: a later change would not reach
    // the router. The IPv6 bind below uses the same port.
    settings.host_port = listener->port();
    std::shared_ptr<const Router> router = build_router(std::move(link), std::move(pins), std::move(app), settings);
    // Both addresses serve the same users the same way; the way owners are found is said once, and
    // their connections share one bound.
    auto peers = std::make_shared<platform::PeerGate>(api_log());
    auto load = make_server_load();
    // A page's "localhost" tries ::1 first: where the system has it, the client answers there too,
    // so that no other program can take it up; where another program holds it already, neither
    // address is served.
    auto ipv6 = ApiListener::bind_ipv6_loopback(executor, settings.host_port);
    // Three outcomes: an error ends the start, an empty optional leaves IPv4 to be served alone,
    // and a listener is served beside it.
    if (!ipv6) {
        refuse(fmt::format("[::1]:{}", settings.host_port), ipv6.error().cause);
        co_return std::move(ipv6.error().text);
    }
    if (!*ipv6) {
        api_log()->info("本机没有 IPv6 回环地址，仅监听 127.0.0.1");
    } else {
        api_log()->info("启动 API 服务，监听地址: http://{}", fmt::format("[::1]:{}", settings.host_port));
        asio::co_spawn(
            executor,
            [listener = std::move(**ipv6), router, peers, load]() mutable -> asio::awaitable<std::string> {
                co_return co_await listener.serve(router, {}, peers, load);
            },
            log_server_end);
    }
    // The moves must come last: the IPv6 task copies router, peers and load above.
    auto serving = listener->serve(std::move(router), {}, std::move(peers), std::move(load));
    co_return co_await std::move(serving);
}

void spawn_api_server(const asio::any_io_executor& executor, std::shared_ptr<LinkState> link,
                      std::shared_ptr<state::PinState> pins, std::shared_ptr<AppState> app,
                      std::function<void()> end_client) {
    // Written by the callback while serve_api runs and read by the completion handler after it has
    // ended. It is on the heap because this function returns without waiting for either.
    auto refusal = std::make_shared<std::optional<BindRefusal>>();
    auto serving = serve_api(std::move(link), std::move(pins), std::move(app), kApiPort,
                             [refusal](BindRefusal refused) { *refusal = std::move(refused); });
    asio::co_spawn(executor, std::move(serving),
                   [refusal, end_client = std::move(end_client)](std::exception_ptr error, std::string text) {
                       log_server_end(error, std::move(text));
                       // Empty when no bind was refused, as when serving itself failed later: that
                       // is logged and the client runs on.
                       if (!*refusal) return;
                       api_log()->error("绑定 {} 失败: {}，本实例退出", (*refusal)->address, (*refusal)->error);
                       if (end_client) end_client();
                   });
}

}  // namespace talv::api_server
