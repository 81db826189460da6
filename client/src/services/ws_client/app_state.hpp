#pragma once
// The application state: the client's shared handle on its sidecar connection (the writer slot
// and the pending-reply table, see WsClient). Made once at start-up and handed to whoever needs it.

#include <memory>

#include "services/ws_client/client.hpp"

namespace talv::services::ws_client {

using AppState = WsClient;

// An empty writer slot and an empty table. Cannot fail.
std::shared_ptr<AppState> new_app_state();

}  // namespace talv::services::ws_client
