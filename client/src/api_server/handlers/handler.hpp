#pragma once
// What every route handler gets: the router state (the link state) and its extracted input.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api_server/response.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::api_server::handlers {

using SharedLink = std::shared_ptr<services::ws_client::LinkState>;

template <typename Input>
using InputHandler = boost::asio::awaitable<ApiResult> (*)(SharedLink link, Input input);
using PlainHandler = boost::asio::awaitable<ApiResult> (*)(SharedLink link);

// The answer of a route whose work arrives later: said plainly instead of pretending.
ApiError not_yet_available();

}  // namespace talv::api_server::handlers
