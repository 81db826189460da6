#include "api_server/handlers/version.hpp"

#include "utils/version.hpp"

namespace talv::api_server::handlers {

ApiError not_yet_available() { return ApiError::internal("该接口尚未实现"); }

boost::asio::awaitable<ApiResult> get_version(RouterState) {
    co_return api_success(VersionData{utils::kClientVersion});
}

}  // namespace talv::api_server::handlers
