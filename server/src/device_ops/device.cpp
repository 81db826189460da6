/*
 * Answers a request for the token's device record: it reads the raw bytes through the session's
 * open handle, decodes them and replies with one JSON object.
 */
#include "device_ops/device.hpp"

#include "device_ops/device_info.hpp"
#include "device_ops/guards.hpp"
#include "protocol/response.hpp"
#include "vekta/skf/device.hpp"

namespace talv::server::device_ops {

using protocol::make_success_response;

protocol::WsResponse handle_get_device_info(device_thread::OpInputs& in) {
    const auto& command = in.command;
    // Refused here because the next line dereferences the handle.
    if (!in.session.device_handle) return device_thread::device_not_connected_error(command.id, command.op);
    auto raw = vekta::get_dev_info(*in.drive->skf_device, *in.session.device_handle);
    if (!raw) return library_error(command.id, command.op, std::move(raw.error()));
    return make_success_response(command.id, command.op,
                                 nlohmann::json{{"device_info", device_info_json(parse_device_info(*raw))}});
}

}  // namespace talv::server::device_ops
