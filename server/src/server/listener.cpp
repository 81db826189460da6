/*
 * Serves WebSocket connections on the loopback address, plain or over TLS, until a shutdown is
 * signalled. The two serve functions prepare what they need, bind and hand over to run_listener,
 * which runs the accept loop on the acceptor's strand and beside it a task that closes the
 * acceptor. Each accepted socket gets its own coroutine, which upgrades it and then runs its
 * message loop. They share one Pending record: two counters, a waker and the stops of unfinished
 * upgrades. Once the acceptor is closed, the loop uses it to stop idle newcomers and to wait for
 * the rest.
 */
#include "server/listener.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <async/waker.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/listener_notice.hpp>

#include "crash_dump/panic.hpp"
#include "logger/log.hpp"
#include "logger/logger.hpp"
#include "server/tls.hpp"
#include "ws_handler/upgrade.hpp"

namespace talv::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLoopback = "127.0.0.1";

spdlog::logger& server_log() {
    static const auto kLog = log::target("vekta_server::server");
    return *kLog;
}

// Connections accepted and not yet upgraded (or refused), and upgraded ones still running; the
// listener waits for the first, and for the second a short while.
struct Pending {
    explicit Pending(asio::any_io_executor executor) : drained(async::Waker::create(std::move(executor))) {}
    std::atomic<int> count{0};
    std::atomic<int> open{0};
    std::shared_ptr<async::Waker> drained;

    // A new connection's stop, kept until the listener ends (or the accept is over).
    std::shared_ptr<asio_beast::AcceptStop> track() {
        auto stop = std::make_shared<asio_beast::AcceptStop>();
        std::lock_guard lock(mutex);
        // Stops of connections that have gone are pruned here, at each new one, so the list does
        // not grow with the number served.
        std::erase_if(accepting, [](const auto& weak) { return weak.expired(); });
        accepting.push_back(stop);
        return stop;
    }
    // Connections still waiting for their handshake or request close now; one being answered finishes.
    void stop_waiting() {
        // Strong references are taken under the lock and stop() is called after it, so a stop
        // never runs with the mutex held and cannot vanish in between.
        std::vector<std::shared_ptr<asio_beast::AcceptStop>> stops;
        {
            std::lock_guard lock(mutex);
            for (const auto& weak : accepting) {
                if (auto stop = weak.lock()) stops.push_back(std::move(stop));
            }
        }
        for (const auto& stop : stops) stop->stop();
    }

    std::mutex mutex;
    std::vector<std::weak_ptr<asio_beast::AcceptStop>> accepting;
};

// Lowers one of Pending's counters once, at release() or else at destruction, and then wakes the
// accept loop to count again. The pointer to member lets one type serve both counters. Raise the
// counter before making its guard, and do not copy a guard: each copy would lower the counter.
struct PendingGuard {
    std::shared_ptr<Pending> pending;
    std::atomic<int> Pending::*counter;
    bool released = false;
    void release() {
        if (std::exchange(released, true)) return;
        ((*pending).*counter).fetch_sub(1);
        pending->drained->wake();
    }
    ~PendingGuard() { release(); }
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, std::uint16_t bound_port,
                                       ServerState state, ws_handler::DispatchFn dispatch, ListenerOptions options,
                                       std::shared_ptr<Pending> pending,
                                       std::shared_ptr<asio_beast::AcceptStop> stop) {
    // Takes over the count that accept_loop raised before the spawn; each way out, an exception
    // included, gives it back.
    PendingGuard guard{pending, &Pending::count};
    // Another user's process is closed before its TLS handshake or upgrade request is read.
    if (!options.peers->admits(socket.native_handle())) co_return;
    const auto scheme = tls ? ws_handler::Scheme::Wss : ws_handler::Scheme::Ws;
    auto check = [bound_port, scheme](const asio_beast::UpgradeRequest& request) {
        return ws_handler::handle_ws_upgrade(request, bound_port, scheme);
    };
    asio_beast::Accepted accepted;
    if (tls) {
        auto accepting = asio_beast::accept_tls(std::move(socket), *tls, check, options.limits, std::move(stop));
        accepted = co_await std::move(accepting);
        if (accepted.stage == asio_beast::AcceptStage::Handshake) {
            log::error(server_log(), "failed to perform TLS handshake: {}", accepted.error);
        }
    } else {
        auto accepting = asio_beast::accept_plain(std::move(socket), check, options.limits, std::move(stop));
        accepted = co_await std::move(accepting);
    }
    // open goes up before count goes down. In the reverse order both could read 0 for a moment,
    // and an ending accept loop would leave without giving this connection its grace.
    if (accepted.stage == asio_beast::AcceptStage::Accepted) pending->open.fetch_add(1);
    guard.release();
    if (accepted.stage != asio_beast::AcceptStage::Accepted) co_return;
    PendingGuard open_guard{std::move(pending), &Pending::open};
    auto running = ws_handler::run_ws_connection(std::shared_ptr<asio_beast::WebSocket>(std::move(accepted.socket)),
                                                 std::move(state), std::move(dispatch), options.loop);
    co_await std::move(running);
}

// These errors belong to one connection that failed before it was accepted, not to the listener,
// so the loop tries again at once without a pause or a log line.
bool is_refused_connection(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

// Closes the acceptor once the watch holds true or every sender is gone.
asio::awaitable<void> stop_on_shutdown(std::shared_ptr<tcp::acceptor> acceptor, async::WatchReceiver<bool> shutdown) {
    while (true) {
        auto waiting = shutdown.changed();
        const bool changed = co_await std::move(waiting);
        // A change to false is no shutdown, and the wait goes on.
        if (!changed || shutdown.borrow_and_update()) break;
    }
    // This task runs on the connections' executor, so the close is posted to the acceptor's
    // strand, where it cannot overlap with the accept loop. It makes a waiting accept end with
    // operation_aborted.
    asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    });
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor connections,
                                  std::shared_ptr<asio::ssl::context> tls, ServerState state,
                                  ws_handler::DispatchFn dispatch, ListenerOptions options) {
    // With port 0 the system chooses the number, so the upgrade check gets the one really bound.
    const std::uint16_t bound_port = acceptor->local_endpoint().port();
    auto pending = std::make_shared<Pending>(connections);
    asio::steady_timer retry(acceptor->get_executor());
    while (acceptor->is_open()) {
        // The executor argument gives the new socket to connections instead of the acceptor's
        // strand, so serving does not queue behind accepting.
        auto accepting = acceptor->async_accept(connections, kUseTuple);
        auto [ec, socket] = co_await std::move(accepting);
        // The closing can also win over a successful accept; that socket is then dropped unserved.
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) break;
        if (ec) {
            if (is_refused_connection(ec)) continue;
            if (tls) {
                log::error(server_log(), "failed to accept TCP connection: {}", ec.message());
            } else {
                log::error(server_log(), "accept error: {}", ec.message());
            }
            // The pause keeps a lasting failure, such as no free descriptors, from spinning the
            // loop. Closing the acceptor does not cut it short; the while condition sees it
            // afterwards.
            retry.expires_after(options.accept_retry);
            auto waiting = retry.async_wait(kUseTuple);
            co_await std::move(waiting);
            continue;
        }
        // Raised here and not in the coroutine, which may start later: otherwise the drain below
        // could read 0 and miss it.
        pending->count.fetch_add(1);
        auto stop = pending->track();
        asio::co_spawn(connections,
                       serve_connection(std::move(socket), tls, bound_port, state, dispatch, options, pending, std::move(stop)),
                       crash_dump::report_task_end);
    }
    // Connections still before their upgrade close unless their request is being answered, which
    // finishes first; upgraded ones end through their loops, which see the watch at their next
    // wait: the connection that asked for the shutdown is given the time to send its answer
    // before the process ends.
    pending->stop_waiting();
    // An upgraded connection's end wakes this too, so the number is read again each time. This
    // wait has no deadline of its own; the next one does.
    while (pending->count.load() > 0) {
        auto waiting = pending->drained->wait();
        co_await std::move(waiting);
    }
    // Fixed once, so repeated wakes do not extend it. Connections still open at the end are no
    // longer waited for.
    const auto grace_end = std::chrono::steady_clock::now() + options.connection_grace;
    while (pending->open.load() > 0 && std::chrono::steady_clock::now() < grace_end) {
        auto waiting = pending->drained->wait(grace_end);
        co_await std::move(waiting);
    }
}

}  // namespace

tl::expected<tcp::acceptor, std::string> bind_loopback(asio::any_io_executor executor, std::uint16_t port) {
    tcp::acceptor acceptor(asio::make_strand(executor));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopback), port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the first failure's text is returned. The reuse
    // option must precede bind to have an effect.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // Told before it listens, so whoever reached the listener finds the notice already there.
    if (!ec) platform::send_listener_notice(acceptor.native_handle());
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec.message());
    return acceptor;
}

asio::awaitable<void> run_listener(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls, ServerState state,
                                   ws_handler::DispatchFn dispatch, async::WatchReceiver<bool> shutdown,
                                   ListenerOptions options) {
    auto connections = co_await asio::this_coro::executor;
    // Made once and shared: the options are copied for each connection, the gate behind the
    // pointer is not.
    if (!options.peers) options.peers = std::make_shared<platform::PeerGate>(log::target("vekta_server::server"));
    auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
    asio::co_spawn(connections, stop_on_shutdown(shared, std::move(shutdown)), crash_dump::report_task_end);
    // The acceptor lives on its own strand, where the shutdown's close runs too.
    auto accepting = asio::co_spawn(shared->get_executor(),
                                    accept_loop(shared, connections, std::move(tls), std::move(state), std::move(dispatch), options),
                                    asio::use_awaitable);
    co_await std::move(accepting);
}

asio::awaitable<void> serve_plain(ServerState state, ws_handler::DispatchFn dispatch, std::uint16_t port,
                                  async::WatchReceiver<bool> shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_loopback(executor, port);
    if (!acceptor) {
        log::error(server_log(), "绑定 {}:{} 失败: {}", kLoopback, port, acceptor.error());
        // Does not return, so the acceptor holds a value below.
        logger::end_process(1);
    }
    log::info(server_log(), "WS 服务器启动: ws://{}:{}/ws（仅本机）", kLoopback, port);
    // The null context is what makes each connection plain WebSocket.
    auto serving = run_listener(std::move(*acceptor), nullptr, std::move(state), std::move(dispatch), std::move(shutdown));
    co_await std::move(serving);
}

asio::awaitable<void> serve_tls(ServerState state, ws_handler::DispatchFn dispatch, std::uint16_t port,
                                const config::TlsConfig& tls, async::WatchReceiver<bool> shutdown) {
    // The parameter named tls does not hide the namespace: before :: only namespaces and types are
    // looked up.
    auto chain = tls::load_tls_certs(tls.cert_path);
    if (!chain) {
        log::error(server_log(), "加载证书文件 '{}' 失败: {}", tls.cert_path, chain.error());
        logger::end_process(1);
    }
    auto key = tls::load_tls_key(tls.key_path);
    if (!key) {
        log::error(server_log(), "加载私钥文件 '{}' 失败: {}", tls.key_path, key.error());
        logger::end_process(1);
    }
    auto context = tls::make_tls_context(*chain, *key);
    if (!context) {
        log::error(server_log(), "TLS 配置错误: {}", context.error());
        logger::end_process(1);
    }
    auto executor = co_await asio::this_coro::executor;
    // Only now is the port opened: a bad certificate, key or context has already ended the
    // process.
    auto acceptor = bind_loopback(executor, port);
    if (!acceptor) {
        log::error(server_log(), "绑定 {}:{} 失败: {}", kLoopback, port, acceptor.error());
        logger::end_process(1);
    }
    log::info(server_log(), "WS 服务器启动: wss://{}:{}/ws（仅本机, TLS）", kLoopback, port);
    auto serving = run_listener(std::move(*acceptor), std::move(*context), std::move(state), std::move(dispatch),
                                std::move(shutdown));
    co_await std::move(serving);
}

}  // namespace talv::server
