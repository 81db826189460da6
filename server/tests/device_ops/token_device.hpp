#pragma once
// A software token served by a real device thread, reached through the real dispatcher: the
// thread runs this module's operation rows (and whatever rows a test adds) on a test thread.

#include <thread>

#include <testing/skf_token.hpp>

#include "../device_support.hpp"
#include "crash_dump/panic.hpp"
#include "device_ops/table_rows.hpp"
#include "device_thread/device_thread.hpp"
#include "dispatch_fixture.hpp"

namespace talv::server::test {

class TokenDevice {
public:
    // Starts the thread of `device_name` on a copy of the token with `state` (of `variant`, loaded
    // as `vendor`); returns once it is ready.
    TokenDevice(ServerState& state, const Json& token_state, std::string device_name, device_thread::OperationTable table,
                std::string vendor = "softskf", std::string variant = "full")
        : m_token({.vendor = std::move(vendor), .variant = std::move(variant), .state = token_state}), m_device_name(std::move(device_name)), m_table(std::move(table)) {
        auto events = state.event_tx.subscribe();
        auto [sender, receiver] = async::make_thread_channel<device_thread::DeviceCommand>();
        device_manager::DeviceEntry entry;
        entry.command_sender = std::move(sender);
        entry.device_name = m_device_name;
        entry.vendor = m_token.vendor();
        entry.stop_flag = m_stop;
        device_manager::registry_insert_entry(*state.registry, std::move(entry));
        device_thread::DeviceThreadOptions options;
        options.operations = &m_table;
        m_thread = std::thread([this, &state, receiver = std::move(receiver), options]() mutable {
            crash_dump::guard_root([&] {
                device_thread::run_device_thread(
                    m_token.drive, m_token.vendor(), m_device_name, std::move(receiver), m_stop,
                    device_manager::registry_record(state.registry, m_token.vendor(), m_device_name, m_stop), state.event_tx,
                    options);
            });
        });
        const auto inserted = next_event(events);
        if (inserted.event != "device_inserted") throw std::runtime_error("session set-up failed: " + inserted.reason.value_or(""));
    }
    ~TokenDevice() {
        m_stop->store(true);
        m_thread.join();
    }
    TokenDevice(const TokenDevice&) = delete;
    TokenDevice& operator=(const TokenDevice&) = delete;

    // The request parameters addressing this device, with `extra`.
    Json on(Json extra = Json::object()) const {
        extra["vendor"] = m_token.vendor();
        extra["device_name"] = m_device_name;
        return extra;
    }
    // The exports called since the last look, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> names;
        const auto log = m_token.expect_ok({{"cmd", "call_log"}, {"clear", true}});
        for (const auto& call : log["calls"]) {
            names.push_back(call["export"].get<std::string>());
        }
        return names;
    }
    talv::testing::SkfToken& token() { return m_token; }

    static device_thread::OperationTable session_table() {
        device_thread::OperationTable table;
        device_ops::add_session_operations(table);
        return table;
    }

private:
    talv::testing::SkfToken m_token;
    std::string m_device_name;
    device_thread::OperationTable m_table;
    device_manager::StopFlag m_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread m_thread;
};

}  // namespace talv::server::test
