#pragma once
// The application state: the client's shared handle on its sidecar connection (the writer slot
// and the pending-reply table, see WsClient), and the process-wide slot that hands it to the
// HTTP API's UKey routes.

#include <memory>

#include "services/ws_client/client.hpp"

namespace talv::utils {

using AppState = services::ws_client::WsClient;

// An empty writer slot and an empty table. Cannot fail.
std::shared_ptr<AppState> new_app_state();

// Fills the process-wide slot when it is still empty; a later value is dropped. Returns the
// state the slot holds afterwards.
std::shared_ptr<AppState> publish_app_state(std::shared_ptr<AppState> state);

// The published state, or null when the slot was never filled.
std::shared_ptr<AppState> published_app_state();

}  // namespace talv::utils
