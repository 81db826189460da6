#include "ws_handler/connection.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <random>
#include <variant>

#include <async/waker.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "crash_dump/panic.hpp"
#include "logger/log.hpp"
#include "protocol/parse.hpp"
#include "protocol/response.hpp"
#include "protocol/serialize.hpp"

namespace talv::server::ws_handler {
namespace asio = boost::asio;
using asio_beast::FrameKind;
using asio_beast::WsFrame;

namespace {

spdlog::logger& socket_log() {
    static const auto kLog = log::target("vekta_server::ws_handler::socket");
    return *kLog;
}

// Where the reader task leaves one frame for the loop, and waits until the loop has answered it.
class FrameSlot {
public:
    explicit FrameSlot(asio::any_io_executor executor) : m_next(async::Waker::create(std::move(executor))) {}

    // False once the loop has ended.
    bool put(WsFrame frame) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_frame = std::move(frame);
        return true;
    }
    std::optional<WsFrame> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_frame, std::nullopt);
    }
    // A ping or pong met inside the read: activity, though no frame for the loop to answer.
    void note_control() {
        std::lock_guard lock(m_mutex);
        m_control = true;
    }
    bool take_control() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_control, false);
    }
    bool closed() {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_next->wake();
    }
    // The loop has sent its answer: the reader may read on, from here.
    void release() { m_next->wake_here(); }
    asio::awaitable<void> wait_released() { co_await m_next->wait(); }

private:
    std::mutex m_mutex;
    std::optional<WsFrame> m_frame;
    bool m_control = false;
    bool m_closed = false;
    std::shared_ptr<async::Waker> m_next;
};

// Reads one frame, hands it over, and reads the next only after the answer: no read is ever
// cancelled by the loop's wait.
asio::awaitable<void> read_frames(std::shared_ptr<asio_beast::WebSocket> socket, std::shared_ptr<FrameSlot> slot,
                                  std::shared_ptr<async::Waker> loop) {
    while (true) {
        auto reading = socket->read();
        WsFrame frame = co_await std::move(reading);
        const bool last = frame.kind != FrameKind::Text && frame.kind != FrameKind::Binary;
        if (!slot->put(std::move(frame))) co_return;
        // The loop takes the frame on from here, so no step of the request waits in the runtime's queue.
        loop->wake_here();
        if (last) co_return;
        auto waiting = slot->wait_released();
        co_await std::move(waiting);
        if (slot->closed()) co_return;
    }
}

struct ControlFrame {};
struct IdleTimeout {};
struct ShutdownChanged {};
using Outcome = std::variant<WsFrame, ControlFrame, async::BusMessage<protocol::WsEvent>, ShutdownChanged, IdleTimeout>;

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> limit) {
    if (!limit) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // A limit beyond what the clock can represent is no limit.
    if (*limit > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)) {
        return std::nullopt;
    }
    return now + *limit;
}

std::optional<std::chrono::milliseconds> idle_limit_of(const ServerState& state, const LoopOptions& options) {
    if (options.idle_limit) return options.idle_limit;
    if (state.max_live_secs == 0) return std::nullopt;
    constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max()).count();
    if (state.max_live_secs > static_cast<std::uint64_t>(kMaxSeconds)) return std::chrono::milliseconds::max();
    return std::chrono::seconds(state.max_live_secs);
}

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// One connection while it runs: what comes next is chosen (poll_connection_select) and then
// handled (handle), one thing at a time, until handling says the connection ends.
class ConnectionLoop {
public:
    ConnectionLoop(std::shared_ptr<asio_beast::WebSocket> socket, ServerState state, DispatchFn dispatch,
                   const LoopOptions& options, const asio::any_io_executor& executor)
        : m_socket(std::move(socket)),
          m_state(std::move(state)),
          m_dispatch(std::move(dispatch)),
          m_events(m_state.event_tx.subscribe()),
          m_shutdown(m_state.shutdown_tx.subscribe()),
          m_waker(async::Waker::create(executor)),
          m_slot(std::make_shared<FrameSlot>(executor)),
          m_idle_limit(idle_limit_of(m_state, options)),
          m_random(std::random_device{}()) {}

    // Every source wakes the loop's wait; the reader task starts.
    void start(const asio::any_io_executor& executor) {
        m_events.on_ready([waker = m_waker] { waker->wake(); });
        m_shutdown.on_change([waker = m_waker] { waker->wake(); });
        // Pings and pongs end the wait like any frame, so a client that only pings is not idle.
        m_socket->on_control([slot = m_slot, waker = m_waker](asio_beast::ControlKind) {
            slot->note_control();
            waker->wake();
        });
        asio::co_spawn(executor, read_frames(m_socket, m_slot, m_waker), crash_dump::report_task_end);
    }

    // What comes next: a frame from the client, an event of the bus, a change of the shutdown
    // watch, or the idle limit, which counts from this call. The three sources are looked at from
    // a random one on each time the wait is woken, so a busy one cannot starve the others.
    asio::awaitable<Outcome> poll_connection_select() {
        const auto deadline = deadline_after(m_idle_limit);
        while (true) {
            const unsigned first = std::uniform_int_distribution<unsigned>(0, 2)(m_random);
            for (unsigned k = 0; k < 3; ++k) {
                if (auto outcome = take_from((first + k) % 3)) co_return std::move(*outcome);
            }
            auto waiting = m_waker->wait(deadline);
            const bool woken = co_await std::move(waiting);
            if (!woken && deadline && std::chrono::steady_clock::now() >= *deadline) co_return IdleTimeout{};
        }
    }

    // Handles what came; false when the connection ends with it.
    asio::awaitable<bool> handle(Outcome outcome) {
        if (auto* frame = std::get_if<WsFrame>(&outcome)) {
            auto answering = handle_frame(*frame);
            co_return co_await std::move(answering);
        }
        // A ping or pong: nothing to answer, and the next wait starts a new idle limit.
        if (std::holds_alternative<ControlFrame>(outcome)) co_return true;
        if (auto* message = std::get_if<async::BusMessage<protocol::WsEvent>>(&outcome)) {
            auto pushing = handle_event(*message);
            co_return co_await std::move(pushing);
        }
        if (std::holds_alternative<ShutdownChanged>(outcome)) {
            if (!m_shutdown.borrow_and_update()) co_return true;
            log::info(socket_log(), "收到服务关闭信号，断开 WS 连接");
            co_return false;
        }
        log::info(socket_log(), "WS 连接超时（{}s 无消息）", m_state.max_live_secs);
        co_return false;
    }

    // The end of the connection, once handling has said it ends.
    void end() {
        if (!m_context.pin_verified.empty()) {
            static const auto kCleanup = log::target("vekta_server::ws_handler::cleanup");
            log::info(*kCleanup, "WS 断开，清理 {} 条 pin_verified 记录", m_context.pin_verified.size());
        }
        clear_connection_context(m_context);
        log::info(socket_log(), "WS 连接断开");
        m_events.on_ready({});
        m_shutdown.on_change({});
        m_slot->close();
        m_socket->abort();
    }

private:
    // The source `which` (0 frames, 1 events, 2 the shutdown watch), when it has something.
    std::optional<Outcome> take_from(unsigned which) {
        switch (which) {
            case 0:
                if (auto frame = m_slot->take()) return Outcome(std::move(*frame));
                if (m_slot->take_control()) return Outcome(ControlFrame{});
                return std::nullopt;
            case 1:
                if (auto message = m_events.try_recv(); message.status != async::BusStatus::Empty) return Outcome(std::move(message));
                return std::nullopt;
            default:
                if (m_shutdown.has_changed()) return Outcome(ShutdownChanged{});
                return std::nullopt;
        }
    }

    asio::awaitable<bool> handle_frame(WsFrame& frame) {
        switch (frame.kind) {
            case FrameKind::Text: {
                auto request = protocol::parse_request(frame.data);
                wipe(frame.data);  // it may hold PINs
                protocol::WsResponse response;
                if (request) {
                    auto dispatching = m_dispatch(m_context, std::move(*request));
                    response = co_await std::move(dispatching);
                } else {
                    response = protocol::make_error_response("unknown", "unknown", std::move(request.error()));
                }
                auto answering = answer(response);
                co_return co_await std::move(answering);
            }
            case FrameKind::Binary: {
                wipe(frame.data);
                const auto response = protocol::make_error_response(
                    "unknown", "unknown", protocol::error_detail("PROTO_INVALID_FORMAT", "协议仅支持 Text JSON 消息"));
                auto answering = answer(response);
                co_return co_await std::move(answering);
            }
            case FrameKind::Close: log::info(socket_log(), "WS 收到关闭帧"); co_return false;
            case FrameKind::End: log::info(socket_log(), "WS 连接关闭"); co_return false;
            case FrameKind::Error: log::warn(socket_log(), "WS 接收错误: {}", frame.data); co_return false;
        }
        co_return false;
    }

    // Sends the answer to the frame, after which the reader reads on; false when sending failed.
    asio::awaitable<bool> answer(const protocol::WsResponse& response) {
        auto sending = send_ws_response(*m_socket, response);
        const bool failed = co_await std::move(sending);
        m_slot->release();
        co_return !failed;
    }

    asio::awaitable<bool> handle_event(async::BusMessage<protocol::WsEvent>& message) {
        if (message.status == async::BusStatus::Lagged) {
            log::warn(socket_log(), "事件广播落后 {} 条，已跳过", message.missed);
            co_return true;
        }
        if (message.status == async::BusStatus::Closed) {
            log::info(socket_log(), "事件广播通道已关闭");
            co_return false;
        }
        const auto& event = *message.value;
        if (event.event == "device_removed") {
            forget_removed_device_pins(m_context.pin_verified, event.vendor.value_or(""), event.device_name);
        }
        auto text = protocol::serialize_ws_event(event);
        if (!text) {
            log::error(socket_log(), "序列化事件失败: {}", text.error());
            text = std::string("{}");
        }
        auto sending = m_socket->send_text(std::move(*text));
        const auto sent = co_await std::move(sending);
        if (sent) co_return true;
        log::info(socket_log(), "事件推送发送失败，连接已断开");
        co_return false;
    }

    std::shared_ptr<asio_beast::WebSocket> m_socket;
    ServerState m_state;
    DispatchFn m_dispatch;
    ConnectionContext m_context;
    async::EventReceiver<protocol::WsEvent> m_events;
    async::WatchReceiver<bool> m_shutdown;
    std::shared_ptr<async::Waker> m_waker;
    std::shared_ptr<FrameSlot> m_slot;
    std::optional<std::chrono::milliseconds> m_idle_limit;
    std::minstd_rand m_random;
};

}  // namespace

asio::awaitable<bool> send_ws_response(asio_beast::WebSocket& socket, const protocol::WsResponse& response) {
    auto text = protocol::serialize_ws_response(response);
    if (!text) {
        log::error(socket_log(), "序列化响应失败: {}", text.error());
        text = std::string(kResponseFallback);
    }
    auto sending = socket.send_text(std::move(*text));
    auto sent = co_await std::move(sending);
    if (!sent) {
        log::info(socket_log(), "WS 发送失败，连接已断开: {}", sent.error());
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> run_ws_connection(std::shared_ptr<asio_beast::WebSocket> socket, ServerState state,
                                        DispatchFn dispatch, LoopOptions options) {
    auto executor = co_await asio::this_coro::executor;
    ConnectionLoop loop(std::move(socket), std::move(state), std::move(dispatch), options, executor);
    log::info(socket_log(), "新的 WS 连接");
    loop.start(executor);
    while (true) {
        auto choosing = loop.poll_connection_select();
        auto outcome = co_await std::move(choosing);
        auto handling = loop.handle(std::move(outcome));
        if (!co_await std::move(handling)) break;
    }
    loop.end();
}

}  // namespace talv::server::ws_handler
