#include "services/ws_client/client.hpp"

#include <utility>

namespace talv::services::ws_client {

WsClient new_ws_client() {
    return WsClient{std::make_shared<WriterSlot>(), std::make_shared<PendingReplies>()};
}

boost::asio::awaitable<void> clear_ws_writer(const WsClient& client) {
    std::optional<std::shared_ptr<WsWriter>> dropped;
    {
        auto slot = co_await client.writer->lock();
        dropped = std::exchange(*slot, std::nullopt);
    }
    // The writer goes after the lock is released, so its destructor never runs under it.
}

}  // namespace talv::services::ws_client
