#include "services/ws_client/request.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cert/uuid.hpp"
#include "codec/json_string.hpp"
#include "codec/secret.hpp"

namespace talv::services::ws_client {
namespace asio = boost::asio;
namespace {

std::string time_ordered_id() {
    if (auto id = cert::uuid_v7()) return std::move(*id);
    // No random bytes from the system: the time and a process-wide count keep the ids apart.
    static std::atomic<std::uint64_t> counter{0};
    const auto count = counter.fetch_add(1);
    std::array<std::uint8_t, 10> fill{};
    for (int i = 0; i < 8; ++i) fill[2 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return cert::format_uuid_v7(static_cast<std::uint64_t>(millis), fill);
}

// A deadline `limit_secs` from now, or none when that instant cannot be represented.
asio::steady_timer::time_point deadline_after(std::uint64_t limit_secs) {
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (limit_secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(limit_secs);
}

std::string not_connected() { return fmt::format("发送 WS 请求失败: {}", "WebSocket 未连接"); }

asio::awaitable<std::optional<std::shared_ptr<WsWriter>>> current_writer(const WsClient& client) {
    auto slot = co_await client.writer->lock();
    co_return *slot;
}

asio::awaitable<void> forget(const WsClient& client, const std::string& id) {
    auto pending = co_await client.pending->lock();
    pending->erase(id);
}

// A JSON string as the library's dump writes it when told to replace what is not UTF-8.
void write_json_string(codec::WipingText& out, std::string_view text) {
    // Replacing, the writer cannot fail.
    (void)codec::append_json_string(out, text, codec::NotUtf8::Replace);
}

// `value` as compact JSON, object members in the order the library keeps them (ascending keys).
void write_json(codec::WipingText& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.append("{");
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out.append(",");
                first = false;
                write_json_string(out, key);
                out.append(":");
                write_json(out, member);
            }
            out.append("}");
            return;
        }
        case nlohmann::json::value_t::array: {
            out.append("[");
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.append(",");
                first = false;
                write_json(out, element);
            }
            out.append("]");
            return;
        }
        case nlohmann::json::value_t::string:
            write_json_string(out, value.get_ref<const std::string&>());
            return;
        default:
            // Numbers, booleans and null hold no secret: the library's own text of them.
            out.append(value.dump());
    }
}

// Every text in `value` wiped in place.
void wipe_texts(nlohmann::json& value) {
    if (value.is_string()) {
        codec::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& member : value) wipe_texts(member);
    }
}

// The frame text; the parameters are wiped once written into it. The keys of a JSON object come
// out in ascending order: "id", "op", "params", and those inside `params` too.
std::string consume_into_frame(const std::string& id, const std::string& op, nlohmann::json params) {
    nlohmann::json frame = nlohmann::json::object();
    frame["id"] = id;
    frame["op"] = op;
    frame["params"] = std::move(params);
    std::string text;
    text.reserve(128);
    codec::WipingText out(text);
    write_json(out, frame);
    wipe_texts(frame);
    return text;
}

// A frame's text, wiped when it goes unless it was handed on: it may carry a PIN.
struct WipedText {
    std::string text;
    explicit WipedText(std::string taken) : text(std::move(taken)) {}
    WipedText(WipedText&& other) noexcept : text(std::move(other.text)) { other.text.clear(); }
    WipedText& operator=(WipedText&&) = delete;
    ~WipedText() { codec::wipe(text); }
};

// How a frame handed to the connection fared: sent; refused by the transport (`error` says why);
// dropped unsent with the runtime; or not sent by the deadline.
struct Handed {
    enum class End { Sent, Failed, Dropped, Late } end;
    std::string error;
};

// Sends the frame as a task of its own and waits for it until `deadline`: a caller that leaves
// (its page closed, its time limit passed) cannot cut a frame short on the connection that every
// request shares, nor keep later frames waiting. A connection that takes no frame by the deadline
// is dropped, so that the link is made anew.
asio::awaitable<Handed> hand_over(std::shared_ptr<WsWriter> writer, WipedText frame, asio::steady_timer::time_point deadline) {
    auto [done, finished] = async::make_oneshot<tl::expected<void, std::string>>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [writer, frame = std::move(frame), done = std::move(done)]() mutable -> asio::awaitable<void> {
            auto sending = writer->send_text(std::move(frame.text));
            done.send(co_await std::move(sending));
        },
        asio::detached);
    auto waiting = finished.receive_before(deadline);
    auto result = co_await std::move(waiting);
    if (!result) {
        if (asio::steady_timer::clock_type::now() >= deadline) writer->abort();
        co_return Handed{Handed::End::Late, {}};
    }
    if (result->status != async::OneshotStatus::Value) co_return Handed{Handed::End::Dropped, {}};
    if (!*result->value) co_return Handed{Handed::End::Failed, std::move(result->value->error())};
    co_return Handed{Handed::End::Sent, {}};
}

}  // namespace

std::string new_request_id() { return time_ordered_id(); }

std::string request_frame(const std::string& id, const std::string& op, const nlohmann::json& params) {
    return consume_into_frame(id, op, params);
}

asio::awaitable<tl::expected<WsResponse, std::string>> ws_request(const WsClient& client, std::string op,
                                                                  nlohmann::json params,
                                                                  std::uint64_t limit_secs) {
    // The limit covers the whole operation, the frame's wait for the connection included.
    const auto deadline = deadline_after(limit_secs);
    const auto timed_out = [&] { return fmt::format("WS 请求超时（{}s）: op={}", limit_secs, op); };
    const auto id = new_request_id();
    // Serialised at once, so no copy of the parameters outlives this step; the writer wipes the
    // frame once it is sent, and the frame's own guard however it ends before that (no link, or
    // the call abandoned while it waits for a lock).
    WipedText frame{consume_into_frame(id, op, std::move(params))};
    auto [reply, receiver] = async::make_oneshot<WsResponse>();
    {
        auto pending = co_await client.pending->lock();
        pending->emplace(id, std::move(reply));
    }
    auto taking = current_writer(client);
    const auto writer = co_await std::move(taking);
    if (!writer || !*writer) {
        co_await forget(client, id);
        co_return tl::unexpected(not_connected());
    }
    // Operations are named before their co_await: GCC 12 may destroy temporaries inside a co_await
    // expression twice.
    auto handing = hand_over(*writer, std::move(frame), deadline);
    auto handed = co_await std::move(handing);
    if (handed.end != Handed::End::Sent) {
        co_await forget(client, id);
        switch (handed.end) {
            case Handed::End::Late: co_return tl::unexpected(timed_out());
            case Handed::End::Dropped: co_return tl::unexpected(std::string("WS 响应通道已关闭"));
            default: co_return tl::unexpected(fmt::format("发送 WS 请求失败: {}", handed.error));
        }
    }

    auto waiting = receiver.receive_before(deadline);
    auto result = co_await std::move(waiting);
    if (!result || result->status != async::OneshotStatus::Value) {
        co_await forget(client, id);
        if (!result) co_return tl::unexpected(timed_out());
        co_return tl::unexpected(std::string("WS 响应通道已关闭"));
    }
    co_return std::move(*result->value);
}

asio::awaitable<tl::expected<void, std::string>> check_ws_connected(const WsClient& client) {
    auto taking = current_writer(client);
    const auto writer = co_await std::move(taking);
    if (!writer || !*writer) co_return tl::unexpected(not_connected());
    co_return tl::expected<void, std::string>{};
}

}  // namespace talv::services::ws_client
