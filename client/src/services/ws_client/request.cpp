#include "services/ws_client/request.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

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

}  // namespace

std::string new_request_id() { return time_ordered_id(); }

std::string request_frame(const std::string& id, const std::string& op, const nlohmann::json& params) {
    return consume_into_frame(id, op, params);
}

asio::awaitable<tl::expected<WsResponse, std::string>> ws_request(const WsClient& client, std::string op,
                                                                  nlohmann::json params,
                                                                  std::uint64_t limit_secs) {
    const auto id = new_request_id();
    // Serialised at once, so no copy of the parameters outlives this step; the writer wipes the
    // frame once it is sent, and this guard however the call ends before that (no link, or the
    // call abandoned while it waits for a lock).
    auto frame = consume_into_frame(id, op, std::move(params));
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { codec::wipe(text); }
    } wipe_frame{frame};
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
    auto send = (*writer)->send_text(std::move(frame));
    auto sent = co_await std::move(send);
    if (!sent) {
        co_await forget(client, id);
        co_return tl::unexpected(fmt::format("发送 WS 请求失败: {}", sent.error()));
    }

    auto waiting = receiver.receive_before(deadline_after(limit_secs));
    auto result = co_await std::move(waiting);
    if (!result || result->status != async::OneshotStatus::Value) {
        co_await forget(client, id);
        if (!result) co_return tl::unexpected(fmt::format("WS 请求超时（{}s）: op={}", limit_secs, op));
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
