#include "services/ws_client/client.hpp"

namespace talv::services::ws_client {

WsClient new_ws_client() {
    return WsClient{std::make_shared<WriterSlot>(), std::make_shared<PendingReplies>()};
}

}  // namespace talv::services::ws_client
