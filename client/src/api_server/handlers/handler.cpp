#include "api_server/handlers/handler.hpp"

namespace talv::api_server::handlers {

ApiError guard_refusal(const PinGuardError& error) {
    if (error.kind == PinGuardErrorKind::DeviceGone) return ApiError::device_not_found();
    return ApiError::unauthorized(error.message);
}

services::ws_client::PinScope pin_scope(const RouterState& shared) {
    return services::ws_client::pin_scope_of(shared.origin);
}

}  // namespace talv::api_server::handlers
