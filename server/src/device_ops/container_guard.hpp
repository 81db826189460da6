#pragma once
// The guard sequence of every container-bound operation (key generation, certificates, signing,
// decryption, public keys, container type): the PIN flag when the operation is PIN-gated, then the
// ContainerTarget, then the container opened under the resolved application.

#include <tl/expected.hpp>

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_ops {

enum class PinGate { Open, Gated };

// The handle of the addressed container, or the first refusal: PIN_NOT_VERIFIED (gated, flag
// false), no_container_error (target missing), container_not_chosen_error (not chosen),
// CONTAINER_NOT_OPEN "容器 {} 在应用 {} 下未打开" (not in the session's opened containers).
tl::expected<HCONTAINER, protocol::WsResponse> guard_container(const device_thread::OpInputs& in, PinGate gate);

// The handle of the resolved application when the session has opened it, else the refusal
// APPLICATION_NOT_OPEN "应用 {} 未打开".
tl::expected<HAPPLICATION, protocol::WsResponse> opened_application(const device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
