/*
 * Runs the listener as a coroutine on its own runtime and hands each request to stand_in, while a
 * log sink stores what is logged for the tests to query. Endpoint::shutdown and the "shutdown" op
 * raise the same watch, whose receiving end goes to the listener; the listener's return completes
 * the future that wait_stopped checks. Log lines arrive on other threads than the test's, so one
 * mutex guards them and a condition variable wakes the waiting test.
 */
#include "endpoint.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

#include <async/runtime.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <logging/log.hpp>
#include <spdlog/sinks/sink.h>

#include "protocol/response.hpp"
#include "server/listener.hpp"

namespace talv::server::test {
namespace asio = boost::asio;

// The plain spdlog sink interface does no locking of its own, so log() has to take the mutex
// itself.
struct LogCapture::Sink final : spdlog::sinks::sink {
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex);
        // Indexed by spdlog's level number, so the order must follow its enum; critical, at index
        // 5, also reads as ERROR.
        static constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};
        lines.push_back(std::string(kLevels[msg.level]) + " " + std::string(msg.payload.data(), msg.payload.size()));
        changed.notify_all();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()) {
    logging::install_pipeline({m_sink}, logging::LevelFilter(spdlog::level::trace));
}
LogCapture::~LogCapture() { logging::reset_pipeline(); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(m_sink->mutex);
    return m_sink->lines;
}

// Counts matching lines, not occurrences within a line, on a copy, so the mutex is free during the
// search.
std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
}

// Counts from the first captured line each time, so lines logged before the call count too and
// `times` is a running total. The predicate runs with the mutex held; calling count() there would
// lock it a second time, so the search is repeated in place.
bool LogCapture::wait_for(std::string_view text, std::size_t times, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_sink->mutex);
    return m_sink->changed.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const auto& line : m_sink->lines) n += line.find(text) != std::string::npos;
        return n >= times;
    });
}

namespace {

asio::awaitable<protocol::WsResponse> stand_in(async::WatchSender<bool> shutdown, ConnectionContext& context,
                                               protocol::WsRequest request) {
    // The request is taken by value and lives in the coroutine frame, so this reference stays
    // valid across the timer's suspension.
    const auto& params = request.params;
    if (request.op == "shutdown") {
        shutdown.send(true);
        co_return protocol::make_success_response(request.id, request.op, nlohmann::json::object());
    }
    if (request.op == "slow") {
        static const auto kLog = logging::logger("vekta_server::test");
        // Logged before the wait starts, so a test can tell from this line that the request now
        // occupies its connection.
        kLog->info("stand-in busy for {} ms", params.value("ms", 0));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(params.value("ms", 0)));
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        co_return protocol::make_success_response(request.id, request.op, nlohmann::json::object());
    }
    if (request.op == "pin") {
        context.pin_verified.insert({params.value("vendor", ""), params.value("device_name", ""), params.value("app_name", "")});
        co_return protocol::make_success_response(request.id, request.op, nlohmann::json::object());
    }
    if (request.op == "pins") {
        co_return protocol::make_success_response(request.id, request.op, nlohmann::json{{"count", context.pin_verified.size()}});
    }
    co_return protocol::make_success_response(request.id, request.op, nlohmann::json{{"echo", params}});
}

}  // namespace

// The runtime is declared first and so destroyed last, after the state and the future.
struct Endpoint::Impl {
    std::unique_ptr<async::Runtime> runtime;
    ServerState state;
    std::uint16_t port = 0;
    std::future<void> stopped;
};

Endpoint::Endpoint(EndpointOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->runtime = std::move(async::Runtime::create(options.io_threads, 2).value());
    auto [event_tx, first] = async::make_event_bus<protocol::WsEvent>();
    auto [shutdown_tx, shutdown_rx] = async::make_watch(false);
    m_impl->state = ServerState{.drive_manager = std::make_shared<vekta::DriveManager>(),
                                 .registry = std::make_shared<device_manager::DeviceRegistry>(),
                                 .event_tx = event_tx,
                                 .shutdown_tx = shutdown_tx,
                                 .max_live_secs = options.max_live_secs};
    // Port 0 lets the system pick a free port. It must be read here, before the acceptor is moved
    // into the listener.
    auto acceptor = bind_loopback(m_impl->runtime->executor(), 0).value();
    m_impl->port = acceptor.local_endpoint().port();
    ListenerOptions listener;
    listener.limits = options.limits;
    listener.loop.idle_limit = options.idle_limit;
    m_impl->stopped = asio::co_spawn(m_impl->runtime->executor(),
                                     run_listener(std::move(acceptor), options.tls, m_impl->state,
                                                  [shutdown = shutdown_tx](ConnectionContext& context, protocol::WsRequest request) {
                                                      return stand_in(shutdown, context, std::move(request));
                                                  },
                                                  std::move(shutdown_rx), listener),
                                     asio::use_future);
}

// The listener gets the signal and up to the default 5 s to return before the runtime is stopped.
// The stop follows even if that time runs out.
Endpoint::~Endpoint() {
    shutdown();
    wait_stopped();
    m_impl->runtime->shutdown_now();
}

std::uint16_t Endpoint::port() const { return m_impl->port; }
void Endpoint::publish(protocol::WsEvent event) { m_impl->state.event_tx.send(std::move(event)); }
void Endpoint::shutdown() { m_impl->state.shutdown_tx.send(true); }

// Only looks at the future and never takes its result, so it can be called again, as the
// destructor does after a test has waited.
bool Endpoint::wait_stopped(std::chrono::milliseconds limit) {
    return m_impl->stopped.wait_for(limit) == std::future_status::ready;
}

}  // namespace talv::server::test
