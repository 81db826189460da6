#pragma once
// The operations on a token's keys and random generator: sign, verify, encrypt, decrypt,
// export_public_key, get_container_type and gen_random, with sign_by_container_type (the container
// type, then the signature when the container holds a key pair); and the two pieces the key-generation and
// certificate operations share with them: the key-service failure line and the container-type step.
//
// Every library failure of these operations is written once as the error line "密钥服务失败" before
// it is mapped; parameter and guard refusals are not logged.

#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf/container.hpp"

namespace talv::server::device_ops {

// The error line "密钥服务失败 op={op} device_name={…} error={display}" (target
// vekta_server::device_ops::crypto); device_name is the request's string parameter, else empty.
void log_key_service_failure(std::string_view op, const nlohmann::json& params, const vekta::UkeyError& error);

// A library failure of the command's operation: logged as above, then mapped and answered under its op.
protocol::WsResponse key_service_error(const device_thread::OpInputs& in, vekta::UkeyError error);

// The container-type step: the type of `container`, or the logged and mapped failure answered under
// the command's op.
tl::expected<vekta::ContainerType, protocol::WsResponse> container_type_step(const device_thread::OpInputs& in,
                                                                             HCONTAINER container);

// The rows of this module's operations.
void add_crypto_operations(device_thread::OperationTable& table);

}  // namespace talv::server::device_ops
