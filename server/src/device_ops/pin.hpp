#pragma once
// The PIN operations of the resolved application: verify, change, unblock and the retry counters.
// The dispatcher records and forgets the connection's verifications from their replies; each
// handler wipes its PIN copies after the call, and the PIN values in the command's params too.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf/access_control.hpp"

namespace talv::server::device_ops {

// `pin_type` "admin" or "user", matched exactly; anything else (absent, other text, not a string) is none.
std::optional<vekta::PinType> pin_type_param(const nlohmann::json& params);

// The WARN line of a failed verify_pin, change_pin or unblock_pin ("PIN incorrect", "PIN locked",
// "PIN operation failed") with op, device_name, pin_type and, for the first two, remaining_retries.
void log_pin_result(std::string_view op, std::string_view device_name, vekta::PinType pin_type, const vekta::UkeyError& error);

protocol::WsResponse handle_verify_pin(device_thread::OpInputs& in);
protocol::WsResponse handle_change_pin(device_thread::OpInputs& in);
// Always the user PIN, unblocked with the administrator PIN; `pin_type` is not read.
protocol::WsResponse handle_unblock_pin(device_thread::OpInputs& in);
protocol::WsResponse handle_get_pin_info(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
