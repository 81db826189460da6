#pragma once
// get_device_info: the token's DEVINFO record as JSON. Its table row requires the device handle.

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_ops {

protocol::WsResponse handle_get_device_info(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
