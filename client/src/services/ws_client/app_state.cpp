/*
 * Creates the application state by wrapping a new client in shared ownership.
 */
#include "services/ws_client/app_state.hpp"

namespace talv::services::ws_client {

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(new_ws_client()); }

}  // namespace talv::services::ws_client
