#pragma once
// The container operations, in the resolved application: listing, opening, creating and deleting
// containers. Closing is refused: the session closes its handles when the token goes.

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_ops {

protocol::WsResponse handle_enumerate_containers(device_thread::OpInputs& in);
// Moves the connection to `container_name`; a container the session already opened in that
// application is taken as it is, without a library call.
protocol::WsResponse handle_open_container(device_thread::OpInputs& in);
protocol::WsResponse handle_close_container(device_thread::OpInputs& in);
// The new container is neither opened nor made current.
protocol::WsResponse handle_create_container(device_thread::OpInputs& in);
// An opened container keeps its entry: later operations through it meet the library's code.
protocol::WsResponse handle_delete_container(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
