#pragma once
// The one place where a device-library error becomes a protocol error detail, and the shared
// builder of INVALID_PARAMETER replies.

#include <string>
#include <string_view>

#include "protocol/messages.hpp"
#include "vekta/errors.hpp"

namespace talv::server::protocol {

// Skf: its code as "0x%08x" with skf_code beside it; PinIncorrect and PinLocked with
// remaining_retries; the few text variants with their prefixes; every other variant INTERNAL_ERROR
// "内部错误", its own text going only to a WARN line. Never fails.
WsErrorDetail map_ukey_error(vekta::UkeyError error);

// INVALID_PARAMETER with `message` and no details.
WsResponse respond_invalid_parameter(std::string_view id, std::string_view op, std::string message);

}  // namespace talv::server::protocol
