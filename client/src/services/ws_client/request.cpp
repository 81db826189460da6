#include "services/ws_client/request.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace talv::services::ws_client {
namespace asio = boost::asio;
namespace {

std::string fresh_request_id() {
    // Unique within the process; the random start keeps ids of two client runs apart in logs.
    static std::atomic<std::uint64_t> counter{std::random_device{}() * 1000003ull};
    return fmt::format("req-{:x}", counter.fetch_add(1));
}

asio::awaitable<void> forget(const WsClient& client, const std::string& id) {
    auto pending = co_await client.pending->lock();
    pending->erase(id);
}

}  // namespace

std::string request_frame(const std::string& id, const std::string& op, const nlohmann::json& params) {
    nlohmann::ordered_json frame = {{"id", id}, {"op", op}, {"params", params}};
    return frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<tl::expected<WsResponse, std::string>> ws_request(const WsClient& client, std::string op,
                                                                  const nlohmann::json& params,
                                                                  std::uint64_t limit_secs) {
    const auto id = fresh_request_id();
    auto [reply, receiver] = async::make_oneshot<WsResponse>();
    {
        auto pending = co_await client.pending->lock();
        pending->emplace(id, std::move(reply));
    }
    std::optional<std::shared_ptr<WsWriter>> writer;
    {
        auto slot = co_await client.writer->lock();
        writer = *slot;
    }
    if (!writer || !*writer) {
        co_await forget(client, id);
        co_return tl::unexpected(fmt::format("发送 WS 请求失败: {}", "WebSocket 未连接"));
    }
    // Operations are named before their co_await: GCC 12 may destroy temporaries inside a co_await
    // expression twice.
    auto send = (*writer)->send_text(request_frame(id, op, params));
    auto sent = co_await std::move(send);
    if (!sent) {
        co_await forget(client, id);
        co_return tl::unexpected(fmt::format("发送 WS 请求失败: {}", sent.error()));
    }

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::seconds(limit_secs));
    auto group = asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                         asio::co_spawn(executor, receiver.receive(), asio::deferred));
    auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, timer_ec, error, result] = co_await std::move(race);
    (void)timer_ec;
    if (order[0] == 0 || error || result.status != async::OneshotStatus::Value) {
        co_await forget(client, id);
        if (order[0] == 0) co_return tl::unexpected(fmt::format("WS 请求超时（{}s）: op={}", limit_secs, op));
        co_return tl::unexpected(std::string("WS 响应通道已关闭"));
    }
    co_return std::move(*result.value);
}

}  // namespace talv::services::ws_client
