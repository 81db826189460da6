/*
 * Answers with the client version constant and reads nothing from the router state.
 */
#include "api_server/handlers/version.hpp"

#include "utils/version.hpp"

namespace talv::api_server::handlers {

boost::asio::awaitable<ApiResult> get_version(RouterState) {
    co_return api_success(VersionData{utils::kClientVersion});
}

}  // namespace talv::api_server::handlers
