#pragma once
// The client's shared handle on its WebSocket connection to the sidecar: the sending half of the
// current connection (or nothing) and the replies that requests wait for. One per process,
// created at start-up; the connection loop fills and empties it, requests send through it.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "async/async_mutex.hpp"
#include "async/oneshot.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::services::ws_client {

// The sending half of one WebSocket connection, whatever transport stands behind it.
class WsWriter {
public:
    virtual ~WsWriter() = default;
    // Sends one Text frame and flushes it; the error is the transport's text. The text is wiped
    // once written, whatever the outcome: a request may carry a PIN.
    virtual boost::asio::awaitable<tl::expected<void, std::string>> send_text(std::string text) = 0;
    // Drops the connection at once, without a Close frame, so a pending read ends too.
    virtual void abort() {}
};

using WriterSlot = async::Locked<std::optional<std::shared_ptr<WsWriter>>>;
using PendingReplies = async::Locked<std::unordered_map<std::string, async::OneshotSender<WsResponse>>>;

// Each member is shared on its own so tasks can hold one without the other; no code holds both
// locks at once.
struct WsClient {
    std::shared_ptr<WriterSlot> writer;
    std::shared_ptr<PendingReplies> pending;
};

// Both members empty. Cannot fail.
WsClient new_ws_client();

// Empties the writer slot (no Close frame is sent): requests made from now on fail at once.
boost::asio::awaitable<void> clear_ws_writer(const WsClient& client);

}  // namespace talv::services::ws_client
