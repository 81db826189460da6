#pragma once
// The file operations of the resolved application: list, create, write, read and delete. File
// contents travel as Base64; none of them is PIN-gated or moves the connection.

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_ops {

// files: the application's file names in the token's order.
protocol::WsResponse handle_enumerate_files(device_thread::OpInputs& in);
// file_name, file_size, read_rights, write_rights, all required; the rights pass unchecked.
protocol::WsResponse handle_create_file(device_thread::OpInputs& in);
// file_name; offset (optional, else 0); data as Base64, decoded by the library layer.
protocol::WsResponse handle_write_file(device_thread::OpInputs& in);
// file_name; offset (optional, else 0); size. data: Base64 of the bytes read, at most size of them.
protocol::WsResponse handle_read_file(device_thread::OpInputs& in);
protocol::WsResponse handle_delete_file(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
