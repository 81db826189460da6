#include "services/ws_client/connection.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/oneshot.hpp"
#include "async/waker.hpp"
#include "logging/duration.hpp"
#include "logging/log.hpp"
#include "logging/outside_text.hpp"
#include "services/ws_client/request.hpp"
#include "services/ws_client/transport.hpp"
#include "utils/process.hpp"

namespace talv::services::ws_client {
namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint64_t kRefreshLimitSecs = 10;

auto loop_log() { return logging::logger("talv_client::services::ws_client::connection"); }

std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

std::uint64_t whole_steps(nanoseconds left, nanoseconds step) {
    if (left.count() <= 0 || step.count() <= 0) return 0;
    return static_cast<std::uint64_t>(left / step);
}

std::string debug_list(const std::vector<DeviceKey>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += logging::bounded(debug_string(keys[i]));
    }
    return out + "]";
}

// 0: no refresh; 1: one in flight; 2: one in flight and another asked for meanwhile.
std::atomic<int> g_refresh_state{0};

asio::awaitable<std::optional<std::shared_ptr<WsWriter>>> current_link(const WsClient& client) {
    auto slot = co_await client.writer->lock();
    co_return *slot;
}

asio::awaitable<void> refresh_once(const std::shared_ptr<LinkState>& link, const std::shared_ptr<WsClient>& client) {
    auto log = loop_log();
    auto looking = current_link(*client);
    const auto asked_over = co_await std::move(looking);
    auto asking = ws_request(*client, "get_connected_devices", nlohmann::json::object(), kRefreshLimitSecs);
    auto reply = co_await std::move(asking);
    if (!reply) {
        log->debug("刷新设备列表失败: {}", reply.error());
        co_return;
    }
    if (!reply->ok) {
        log->debug("get_connected_devices 响应失败: {}", logging::bounded(debug_string(reply->error)));
        co_return;
    }
    std::vector<DeviceKey> devices;
    if (reply->data && reply->data->is_object()) {
        auto found = reply->data->find("devices");
        if (found != reply->data->end() && found->is_array()) {
            for (const auto& entry : *found) {
                if (auto key = keep_ready_device(entry)) devices.push_back(std::move(*key));
            }
        }
    }
    const bool inserted = !devices.empty();
    const auto listed = debug_list(devices);
    {
        // Stored under the writer's lock, where the loss of the link empties the list: the list of a
        // connection that has gone meanwhile is not taken, the next connection reads its own.
        auto slot = co_await client->writer->lock();
        if (!asked_over || *slot != asked_over) co_return;
        store_device_list(*link, std::move(devices), inserted);
    }
    log->info("刷新已建会话设备完成: inserted={}, devices={}", inserted, listed);
}

// The link is lost: no key is listed from now on (a route then answers that the device is not
// there, as while no sidecar runs) until the next connection reads the list again, and calls made
// from now on fail at once.
asio::awaitable<void> drop_link(LinkState& link, const WsClient& client) {
    std::optional<std::shared_ptr<WsWriter>> dropped;
    {
        auto slot = co_await client.writer->lock();
        store_device_list(link, {}, false);
        dropped = std::exchange(*slot, std::nullopt);
    }
    // The writer goes after the lock is released, so its destructor never runs under it.
}

void spawn_refresh(const asio::any_io_executor& executor, std::shared_ptr<LinkState> link, std::shared_ptr<WsClient> client) {
    asio::co_spawn(executor, refresh_devices(std::move(link), std::move(client)), asio::detached);
}

// One read kept in flight across the loop's waits: a WebSocket read cannot be abandoned without
// tearing the connection down, so a wake-up (the stop being raised) only ends the loop's wait for
// it. Lives on the loop's strand, where the loop's wait ends either way: by the frame, or by the
// wake-up. The waker's pending wait owns the waiting loop: should the runtime end first, dropping it
// drops the loop with it, and nothing here keeps the loop alive.
class FrameAhead : public std::enable_shared_from_this<FrameAhead> {
public:
    explicit FrameAhead(asio::any_io_executor strand) : m_strand(strand), m_waker(async::Waker::create(strand)) {}

    // From any thread: the loop's wait for the next frame ends now.
    void wake() { m_waker->wake(); }

    // The next frame, or nothing when woken first (or by a frame already taken).
    asio::awaitable<std::optional<WsFrame>> next(const std::shared_ptr<Transport>& transport) {
        if (!m_frame && !m_reading) start(transport);
        if (!m_frame) {
            auto waiting = m_waker->wait();
            co_await std::move(waiting);
        }
        if (!m_frame) co_return std::nullopt;
        m_reading = false;
        co_return std::exchange(m_frame, std::nullopt);
    }

private:
    void start(std::shared_ptr<Transport> transport) {
        m_reading = true;
        auto self = shared_from_this();
        // The reader owns the transport until its read ends, which an abort forces. Its read ends
        // on the transport's strand, mostly inside the loop's too: then the frame is handed over
        // on the spot.
        asio::co_spawn(m_strand,
                       [transport = std::move(transport), self]() -> asio::awaitable<void> {
                           auto reading = transport->read();
                           auto frame = co_await std::move(reading);
                           asio::dispatch(self->m_strand, [self, frame = std::move(frame)]() mutable {
                               self->m_frame = std::move(frame);
                               // In place, being on the loop's strand.
                               self->m_waker->wake_here();
                           });
                       },
                       asio::detached);
    }

    asio::any_io_executor m_strand;
    std::shared_ptr<async::Waker> m_waker;
    std::optional<WsFrame> m_frame;
    bool m_reading = false;
};

asio::awaitable<void> route_response(const WsClient& client, WsResponse response) {
    std::optional<async::OneshotSender<WsResponse>> waiting;
    {
        auto pending = co_await client.pending->lock();
        if (auto entry = pending->find(response.id); entry != pending->end()) {
            waiting.emplace(std::move(entry->second));
            pending->erase(entry);
        }
    }
    // The request takes its reply on from here (no lock is held now), queueing nothing on the way.
    if (waiting) waiting->send_here(std::move(response));
}

asio::awaitable<void> fail_pending(const WsClient& client) {
    std::unordered_map<std::string, async::OneshotSender<WsResponse>> dropped;
    {
        auto pending = co_await client.pending->lock();
        dropped.swap(*pending);
    }
    // Each waiting call now ends with "WS 响应通道已关闭".
    dropped.clear();
}

enum class ReadEnd { Stopped, Lost };

asio::awaitable<ReadEnd> read_frames(const std::shared_ptr<LinkState>& link, const std::shared_ptr<WsClient>& client,
                                     const std::shared_ptr<Transport>& transport, const LoopCells& cells) {
    auto log = loop_log();
    auto executor = co_await asio::this_coro::executor;
    auto ahead = std::make_shared<FrameAhead>(executor);
    // The stop ends the wait for the next frame at once.
    const auto stopping = cells.stop->on_raise([weak = std::weak_ptr<FrameAhead>(ahead)] {
        if (const auto frames = weak.lock()) frames->wake();
    });
    while (true) {
        if (cells.stop->raised()) {
            log->info("WS 消息循环收到停止指令，退出");
            auto clearing = clear_ws_writer(*client);
            co_await std::move(clearing);
            transport->abort();
            co_return ReadEnd::Stopped;
        }
        auto waiting = ahead->next(transport);
        auto frame = co_await std::move(waiting);
        if (!frame) continue;
        switch (frame->kind) {
            case FrameKind::Text: {
                auto incoming = parse_ws_message(frame->data);
                if (!incoming) break;
                if (auto* response = std::get_if<WsResponse>(&*incoming)) {
                    auto routing = route_response(*client, std::move(*response));
                    co_await std::move(routing);
                } else {
                    handle_device_event(executor, link, client, std::get<WsEvent>(*incoming));
                }
                break;
            }
            case FrameKind::Binary: break;
            case FrameKind::Close: log->warn("WS 服务端关闭连接"); co_return ReadEnd::Lost;
            case FrameKind::Error: log->warn("WS 读取错误: {}", frame->data); co_return ReadEnd::Lost;
            case FrameKind::End: log->warn("WS 流结束"); co_return ReadEnd::Lost;
        }
    }
}

// The port's listener must be the child the supervisor started: PINs go to our sidecar only. A
// child that keeps itself from being dumped hides its descriptors: its listener is the socket it
// announced. Another listener's process id (0 when none is visible); nothing for our child.
std::optional<std::uint32_t> foreign_listener(std::uint16_t port, const LoopCells& cells) {
    const std::uint32_t child = cells.sidecar_pid ? cells.sidecar_pid->load() : 0;
    const std::uint64_t announced = child != 0 && cells.sidecar_listener ? cells.sidecar_listener->inode() : 0;
    std::uint32_t other = 0;
    for (const auto& row : utils::port_listeners(port)) {
        const std::uint32_t owner = row.owner_pids.empty() ? 0 : row.owner_pids.front();
        if (child != 0 && owner == child) return std::nullopt;
        if (owner == 0 && announced != 0 && row.inode == announced) return std::nullopt;
        if (other == 0) other = owner;
    }
    return other;
}

}  // namespace

std::string build_ws_url(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/ws", port); }

nanoseconds backoff_delay(std::uint32_t attempt) {
    const double base = attempt < 5 ? static_cast<double>(1u << attempt) : 30.0;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    const double r = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    const double seconds = std::min(base * (0.8 + 0.4 * r), 30.0);
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

asio::awaitable<void> count_down(nanoseconds delay, nanoseconds step,
                                 std::function<void(std::uint64_t steps_left)> publish, async::StopSignal& stop) {
    nanoseconds counted{0};
    publish(whole_steps(delay, step));
    while (counted < delay) {
        const auto pause = std::min(step, delay - counted);
        auto sleeping = stop.sleep_for(pause);
        if (co_await std::move(sleeping)) co_return;
        counted += pause;
        publish(whole_steps(delay - counted, step));
    }
}

void handle_device_event(const asio::any_io_executor& executor, const std::shared_ptr<LinkState>& link,
                         const std::shared_ptr<WsClient>& client, const WsEvent& event) {
    auto log = loop_log();
    if (event.event == "device_inserted") {
        log->info("设备插入: {} (vendor={})", logging::bounded(event.device_name),
                  logging::bounded(debug_string(event.vendor)));
        spawn_refresh(executor, link, client);
    } else if (event.event == "device_inserted_failed") {
        log->warn("设备插入失败: {} (reason={})", logging::bounded(event.device_name),
                  logging::bounded(debug_string(event.reason)));
    } else if (event.event == "device_removed") {
        log->info("设备拔出: {}", logging::bounded(event.device_name));
        remove_device_from_state(*link, event.device_name, event.vendor);
        // The sidecar forgets the verifications of that device only.
        if (event.vendor) {
            link->ukey_pin_verified.erase(DeviceKey{*event.vendor, event.device_name});
        } else {
            link->ukey_pin_verified.erase_device(event.device_name);
        }
    } else {
        log->debug("未知设备事件: {}", logging::bounded(event.event));
    }
}

asio::awaitable<void> refresh_devices(std::shared_ptr<LinkState> link, std::shared_ptr<WsClient> client) {
    int idle = 0;
    if (!g_refresh_state.compare_exchange_strong(idle, 1)) {
        // One is in flight: it runs once more when done, so an insertion that raced its answer is listed.
        int running = 1;
        g_refresh_state.compare_exchange_strong(running, 2);
        co_return;
    }
    // Lowered on every way out, a refresh dropped with the runtime included.
    struct Lower {
        ~Lower() { g_refresh_state.store(0); }
    } lower;
    while (true) {
        auto refreshing = refresh_once(link, client);
        co_await std::move(refreshing);
        int running = 1;
        if (g_refresh_state.compare_exchange_strong(running, 0)) co_return;
        g_refresh_state.store(1);
    }
}

asio::awaitable<void> run_connection_loop(std::shared_ptr<LinkState> link, std::uint16_t port, LoopCells cells,
                                          std::shared_ptr<WsClient> client, LoopTimings timings) {
    auto log = loop_log();
    auto executor = co_await asio::this_coro::executor;
    const auto backoff = timings.backoff ? timings.backoff : backoff_delay;
    (void)build_ws_url(port);
    std::uint32_t attempt = 0;
    std::optional<std::uint32_t> refused;  // the foreign listener last warned about
    while (true) {
        if (cells.stop->raised()) {
            log->info("WS 循环收到停止指令，退出");
            co_return;
        }
        if (attempt == 0 && cells.running->load()) set_link_status(*link, LinkStatus{ConnectionState::Connecting, {}, {}});
        auto connecting = connect_transport(executor, port);
        auto connected = co_await std::move(connecting);
        if (!connected) {
            log->debug("WS 连接失败 (attempt={}): {}", attempt, connected.error());
        } else if (const auto foreign = foreign_listener(port, cells)) {
            // A foreign program keeps the port for as long as it runs: warned once per listener.
            log->log(foreign != refused ? spdlog::level::warn : spdlog::level::debug,
                     "WS 端口 {} 的监听进程不是 vekta_server 子进程，断开", port);
            refused = foreign;
            (*connected)->abort();
        } else {
            refused.reset();
            auto transport = std::move(*connected);
            // A fresh connection knows no verification: the sidecar keeps them per connection.
            link->ukey_pin_verified.clear();
            {
                std::optional<std::shared_ptr<WsWriter>> previous;
                {
                    auto slot = co_await client->writer->lock();
                    previous = std::exchange(*slot, std::shared_ptr<WsWriter>(transport));
                }
            }
            // Published once the writer is in place: a request made as soon as the link reads
            // connected goes out.
            set_link_status(*link, LinkStatus{ConnectionState::Connected, {}, {}});
            spawn_refresh(executor, link, client);
            attempt = 0;
            auto reading = read_frames(link, client, transport, cells);
            if (co_await std::move(reading) == ReadEnd::Stopped) co_return;
            auto dropping = drop_link(*link, *client);
            co_await std::move(dropping);
            // The link reads disconnected, and the sidecar's verifications are forgotten, before the
            // waiting calls learn of the loss: a caller that retries sees the link as it is.
            set_link_status(*link, LinkStatus{ConnectionState::Disconnected, {}, {}});
            link->ukey_pin_verified.clear();
            auto failing = fail_pending(*client);
            co_await std::move(failing);
            transport->abort();
        }

        if (cells.stop->raised()) co_return;
        if (cells.running->load()) {
            attempt = saturating_increment(attempt);
            const auto delay = backoff(attempt);
            log->warn("WS 将在 {} 后重连（第 {} 次）", logging::format_duration(delay), attempt);
            std::function<void(std::uint64_t)> publish = [link](std::uint64_t left) {
                set_link_status(*link, LinkStatus{ConnectionState::Connecting, left, {}});
            };
            auto counting = count_down(delay, timings.countdown_step, std::move(publish), *cells.stop);
            co_await std::move(counting);
        } else {
            set_link_status(*link, LinkStatus{ConnectionState::SidecarDown, whole_steps(timings.sidecar_wait, timings.countdown_step),
                                              std::string("vekta_server 进程未启动")});
            auto sleeping = cells.stop->sleep_for(timings.sidecar_wait);
            co_await std::move(sleeping);
            attempt = saturating_increment(attempt);
        }
    }
}

asio::awaitable<void> close_ws_client(const WsClient& client) {
    std::optional<std::shared_ptr<WsWriter>> writer;
    {
        auto slot = co_await client.writer->lock();
        writer = std::exchange(*slot, std::nullopt);
    }
    if (writer && *writer) (*writer)->abort();
    auto failing = fail_pending(client);
    co_await std::move(failing);
}

void spawn_connection_loop(asio::any_io_executor executor, std::shared_ptr<LinkState> link, std::uint16_t port,
                           LoopCells cells, std::shared_ptr<WsClient> client, LoopTimings timings,
                           std::function<void()> done) {
    // The loop's own turns (a frame handed to it, its next read) stay on the thread that runs it.
    auto strand = asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
    asio::co_spawn(strand, run_connection_loop(std::move(link), port, std::move(cells), std::move(client), std::move(timings)),
                   [done = std::move(done)](std::exception_ptr) {
                       if (done) done();
                   });
}

namespace {

enum class ExchangeEnd { Positive, Negative, Failed };
struct ExchangeOutcome {
    ExchangeEnd end = ExchangeEnd::Failed;
    std::string error;
};

// The connection of one exchange, so a time limit that runs out can drop it.
struct ExchangeLine {
    std::mutex mutex;
    std::shared_ptr<Transport> transport;
    bool abandoned = false;

    // False when the limit already ran out (the transport is dropped at once).
    bool hold(std::shared_ptr<Transport> connected) {
        std::lock_guard lock(mutex);
        if (abandoned) {
            connected->abort();
            return false;
        }
        transport = std::move(connected);
        return true;
    }
    void abandon() {
        std::shared_ptr<Transport> dropped;
        {
            std::lock_guard lock(mutex);
            abandoned = true;
            dropped = std::move(transport);
        }
        if (dropped) dropped->abort();
    }
    void release() {
        std::lock_guard lock(mutex);
        transport.reset();
    }
};

asio::awaitable<ExchangeOutcome> exchange_steps(std::uint16_t port, std::string frame, std::shared_ptr<ExchangeLine> line) {
    auto executor = co_await asio::this_coro::executor;
    auto connecting = connect_transport(executor, port);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return ExchangeOutcome{ExchangeEnd::Failed, connected.error()};
    auto transport = *connected;
    if (!line->hold(transport)) co_return ExchangeOutcome{ExchangeEnd::Failed, "abandoned"};
    auto sending = transport->send_text(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) {
        line->release();
        transport->abort();
        co_return ExchangeOutcome{ExchangeEnd::Failed, sent.error()};
    }
    bool positive = false;
    while (true) {
        auto reading = transport->read();
        auto incoming = co_await std::move(reading);
        if (incoming.kind == FrameKind::Binary) continue;
        if (incoming.kind != FrameKind::Text) break;
        auto message = parse_ws_message(incoming.data);
        if (!message) continue;
        if (auto* response = std::get_if<WsResponse>(&*message)) {
            positive = response->ok && response->op == "shutdown";
            break;
        }
    }
    auto closing = transport->close();
    co_await std::move(closing);
    line->release();
    transport->abort();
    co_return ExchangeOutcome{positive ? ExchangeEnd::Positive : ExchangeEnd::Negative, {}};
}

}  // namespace

asio::awaitable<bool> exchange_shutdown_request(std::uint16_t port, nanoseconds limit) {
    auto log = loop_log();
    const auto frame = request_frame(new_request_id(), "shutdown", nlohmann::json{{"confirm", true}});
    auto executor = co_await asio::this_coro::executor;
    auto line = std::make_shared<ExchangeLine>();
    auto [reply, receiver] = async::make_oneshot<ExchangeOutcome>();
    asio::co_spawn(executor, exchange_steps(port, frame, line),
                   [reply = std::move(reply)](std::exception_ptr error, ExchangeOutcome outcome) mutable {
                       if (error) outcome = ExchangeOutcome{ExchangeEnd::Failed, "exchange ended by an exception"};
                       reply.send(std::move(outcome));
                   });
    auto waiting = receiver.receive_before(asio::steady_timer::clock_type::now() + limit);
    auto result = co_await std::move(waiting);
    if (!result || result->status != async::OneshotStatus::Value) {
        line->abandon();
        log->debug("shutdown WS 交互超时");
        co_return false;
    }
    switch (result->value->end) {
        case ExchangeEnd::Positive: co_return true;
        case ExchangeEnd::Negative: log->debug("shutdown 响应 ok=false 或未收到合法响应"); co_return false;
        case ExchangeEnd::Failed: break;
    }
    log->debug("shutdown WS 交互失败: {}", result->value->error);
    co_return false;
}

}  // namespace talv::services::ws_client
