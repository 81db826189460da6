#pragma once
// The application operations: listing and opening the token's applications. Closing and creating
// them are refused: the session closes its handles when the token goes.

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_ops {

// applications: the token's names in its order.
protocol::WsResponse handle_enumerate_applications(device_thread::OpInputs& in);
// Moves the connection to `app_name` and clears its container; an application the session already
// opened is taken as it is, without a library call.
protocol::WsResponse handle_open_application(device_thread::OpInputs& in);
protocol::WsResponse handle_close_application(device_thread::OpInputs& in);
protocol::WsResponse handle_create_application(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
