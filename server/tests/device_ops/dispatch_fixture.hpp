#pragma once
// Runs the dispatcher in the test's thread against a registry, a set of vendors and a manager inbox
// of the test's own, with stand-ins for a device thread and for the device manager.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "device_manager/registry.hpp"
#include "device_ops/ws_direct.hpp"
#include "protocol/response.hpp"
#include "protocol/serialize.hpp"
#include "state/server_state.hpp"

namespace talv::server::test {

using device_manager::DeviceRegistry;
using device_manager::DeviceState;
using device_thread::DeviceCommand;
using protocol::WsResponse;

// What a device thread was asked, as it saw it.
struct SeenCommand {
    std::string op;
    std::optional<std::string> app_name, container_name;
    nlohmann::json params;
    bool pin_verified_flag = false;
};

// A registry entry whose "thread" answers each command with `answer` (ok with {} by default).
class FakeDevice {
public:
    using Answer = std::function<std::optional<WsResponse>(const DeviceCommand&)>;

    FakeDevice(DeviceRegistry& registry, std::string vendor, std::string device_name, DeviceState state,
               std::optional<std::string> app_name = "APP", std::optional<std::string> error = std::nullopt,
               Answer answer = {})
        : m_answer(std::move(answer)) {
        auto [tx, rx] = async::make_thread_channel<DeviceCommand>();
        device_manager::DeviceEntry entry{tx, std::move(device_name), std::move(vendor), std::move(app_name),
                                          std::nullopt, std::move(error),
                                          std::make_shared<std::atomic<bool>>(false), 0, state};
        device_manager::registry_insert_entry(registry, std::move(entry));
        m_thread = std::thread([this, rx = std::move(rx)]() mutable {
            while (!m_stop) {
                auto next = rx.recv_for(std::chrono::milliseconds(20));
                if (next.status != async::RecvStatus::Value) continue;
                auto& command = *next.value;
                {
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back({command.op, command.app_name, command.container_name, command.params,
                                      command.pin_verified_flag});
                }
                std::optional<WsResponse> reply =
                    m_answer ? m_answer(command) : protocol::make_success_response(command.id, command.op, nlohmann::json::object());
                if (reply) command.reply.send(std::move(*reply));
            }
        });
    }
    ~FakeDevice() {
        m_stop = true;
        m_thread.join();
    }
    std::vector<SeenCommand> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    Answer m_answer;
    mutable std::mutex m_mutex;
    std::vector<SeenCommand> m_seen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class DispatchFixture {
public:
    WsResponse dispatch(std::string op, nlohmann::json params = nullptr) { return dispatch_on(m_context, std::move(op), std::move(params)); }
    WsResponse dispatch_on(ConnectionContext& context, std::string op, nlohmann::json params = nullptr) {
        m_io.restart();
        auto work = boost::asio::make_work_guard(m_io);
        std::optional<WsResponse> answer;
        boost::asio::co_spawn(m_io, device_ops::dispatch_request(m_state, context, {"7", std::move(op), std::move(params)}),
                              [&](std::exception_ptr, WsResponse response) {
                                  answer = std::move(response);
                                  work.reset();
                              });
        m_io.run();
        return std::move(*answer);
    }
    static std::string text(const WsResponse& response) { return protocol::serialize_ws_response(response).value(); }
    // The error's code and message, or "ok".
    static std::string outcome(const WsResponse& response) {
        return response.ok ? std::string("ok") : response.error->code + " " + response.error->message;
    }

    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> m_watch = async::make_watch(false);
    std::pair<device_manager::ManagerSender, device_manager::ManagerReceiver> m_inbox =
        async::make_thread_channel<device_manager::ManagerMessage>();
    ServerState m_state{.manager_tx = m_inbox.first,
                        .drive_manager = std::make_shared<vekta::DriveManager>(),
                        .registry = std::make_shared<DeviceRegistry>(),
                        .event_tx = async::make_event_bus<protocol::WsEvent>().first,
                        .shutdown_tx = m_watch.first};
    ConnectionContext m_context;
    // One context for the fixture's life, which outlives the test's device threads: a device thread
    // that posts the reply still signals the context's wake-up after the reply has run.
    boost::asio::io_context m_io;
};

}  // namespace talv::server::test
