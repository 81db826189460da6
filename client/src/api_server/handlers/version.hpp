#pragma once

#include "api_server/handlers/handler.hpp"

namespace talv::api_server::handlers {

// {"version":"1.0.1"}; cannot fail.
boost::asio::awaitable<ApiResult> get_version(RouterState shared);

}  // namespace talv::api_server::handlers
