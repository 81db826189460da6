#include "api_server/handlers/handler.hpp"

namespace talv::api_server::handlers {

ApiError not_yet_available() { return ApiError::internal("该接口尚未实现"); }

ApiError guard_refusal(const PinGuardError& error) { return ApiError::unauthorized(error.message); }

}  // namespace talv::api_server::handlers
