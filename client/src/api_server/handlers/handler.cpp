#include "api_server/handlers/handler.hpp"

namespace talv::api_server::handlers {

ApiError guard_refusal(const PinGuardError& error) { return ApiError::unauthorized(error.message); }

}  // namespace talv::api_server::handlers
