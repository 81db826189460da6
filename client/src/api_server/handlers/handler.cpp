#include "api_server/handlers/handler.hpp"

namespace talv::api_server::handlers {

ApiError guard_refusal(const PinGuardError& error) {
    if (error.kind == PinGuardErrorKind::DeviceGone) return ApiError::device_not_found();
    return ApiError::unauthorized(error.message);
}

state::PinScope pin_scope(const RouterState& shared) {
    if (!shared.origin) return state::PinScope::local_programs();
    // A serialized origin holds no white space: an Origin that does names several (repeated fields
    // joined, or a list in one field), and no one page stands behind it.
    if (shared.origin->find_first_of(" \t") != std::string::npos) {
        return state::PinScope::keeps_nothing(*shared.origin);
    }
    return state::PinScope::of_origin(*shared.origin);
}

}  // namespace talv::api_server::handlers
