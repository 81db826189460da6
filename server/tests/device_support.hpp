#pragma once
// Helpers of the device-session tests: token states, commands with their reply channels, waits
// with a bound for replies and events.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "async/event_bus.hpp"
#include "async/oneshot.hpp"
#include "device_thread/command.hpp"
#include "protocol/messages.hpp"

namespace talv::server::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Every positive wait ends here at the latest; a passing run never reaches it.
inline constexpr auto kBound = 5s;

struct AppSpec {
    std::string name;
    std::vector<std::string> containers;
};

// A device of the software token with the given applications.
inline Json device_state(const std::string& name, const std::vector<AppSpec>& apps, bool present = true) {
    Json applications = Json::array();
    for (const auto& app : apps) {
        Json containers = Json::array();
        for (const auto& container : app.containers) containers.push_back({{"name", container}});
        applications.push_back({{"name", app.name}, {"containers", containers}});
    }
    return {{"name", name}, {"present", present}, {"applications", applications}};
}

inline Json token_state(std::vector<Json> devices) { return {{"devices", Json(std::move(devices))}}; }

// A command and the receiving half of its reply channel.
struct Sent {
    device_thread::DeviceCommand command;
    async::OneshotReceiver<protocol::WsResponse> reply;
};

inline Sent make_command(std::string op, std::string id = "r1", std::optional<std::string> app = std::nullopt,
                         std::optional<std::string> container = std::nullopt) {
    auto [reply_tx, reply_rx] = async::make_oneshot<protocol::WsResponse>();
    device_thread::DeviceCommand command;
    command.id = std::move(id);
    command.op = std::move(op);
    command.app_name = std::move(app);
    command.container_name = std::move(container);
    command.params = Json::object();
    command.reply = std::move(reply_tx);
    return {std::move(command), std::move(reply_rx)};
}

// Waits for the reply or the channel's closing, within the bound.
inline async::OneshotResult<protocol::WsResponse> await_reply(async::OneshotReceiver<protocol::WsResponse>& reply) {
    boost::asio::io_context io;
    std::optional<async::OneshotResult<protocol::WsResponse>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto receiving = reply.receive();
            result = co_await std::move(receiving);
        },
        boost::asio::detached);
    io.run_for(kBound);
    if (!result) throw std::runtime_error("no reply within the bound");
    return std::move(*result);
}

inline protocol::WsEvent next_event(async::EventReceiver<protocol::WsEvent>& events) {
    auto message = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
    if (message.status != async::BusStatus::Value) throw std::runtime_error("no event within the bound");
    return std::move(*message.value);
}

}  // namespace talv::server::test
