#pragma once
// The container operations, in the resolved application: listing, opening, creating and deleting
// containers, and giving one its key pair and certificates. Closing is refused: the session closes
// its handles when the token goes.

#include <optional>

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


// gen_keypair's pre-step: a connection without names of its own on a session without a container,
// with the PIN verified, gets the container "default" made in the session's application and made the
// session's container for every such connection. A reply ends the operation; nothing: go on.
std::optional<protocol::WsResponse> ensure_default_container(device_thread::OpInputs& in);
// The container's signing key pair of `alg` ("ecc" or "rsa" with `bit_len`, default 2048): generated in
// an empty container, the existing public key when the container already holds that kind.
protocol::WsResponse handle_gen_keypair(device_thread::OpInputs& in);
// gen_keypair's row: the pre-step, the target resolved again, then the handler.
protocol::WsResponse run_gen_keypair(device_thread::OpInputs& in);
protocol::WsResponse handle_import_certificate(device_thread::OpInputs& in);
// `certificate` is "" when the container holds no certificate of that kind.
protocol::WsResponse handle_export_certificate(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
