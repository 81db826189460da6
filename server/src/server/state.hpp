#pragma once
// The state shared by the listener and every connection: copies of it share one event bus and one
// shutdown watch (and, with the device side, the manager's inbox and the registries).

#include <chrono>
#include <cstdint>

#include <async/event_bus.hpp>
#include <async/watch.hpp>

#include "protocol/messages.hpp"

namespace talv::server {

struct ServerState {
    async::EventSender<protocol::WsEvent> event_tx;
    async::WatchSender<bool> shutdown_tx;
    std::uint64_t max_live_secs = 0;  // idle limit of a connection, 0 for none
};

}  // namespace talv::server
