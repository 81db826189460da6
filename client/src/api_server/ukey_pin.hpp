#pragma once
// Having the sidecar verify a USB key's user PIN, and the user texts for its refusals.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "codec/secret.hpp"
#include "services/ws_client/client.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::api_server {

// The user text for a refused verify_pin: PIN_INCORRECT gives the remaining retries (0 when it
// tells none), PIN_LOCKED and a PIN_INCORRECT that left 0 retries the locked text, any other code
// the sidecar's message; no detail "UKey PIN 验证失败".
std::string map_ukey_pin_error(const std::optional<services::ws_client::WsErrorDetail>& error);

// Sends verify_pin (pin_type "user") with the limit of kSidecarOperationLimitSecs. Success when
// the reply is ok; a refusal's text from map_ukey_pin_error; a failed request the link's own text.
boost::asio::awaitable<tl::expected<void, std::string>> request_verify_pin(services::ws_client::WsClient app,
                                                                           std::string vendor,
                                                                           std::string device_name,
                                                                           codec::SecretString pin);

}  // namespace talv::api_server
