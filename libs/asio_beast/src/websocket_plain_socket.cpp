// The WebSocket over plain TCP: reads, sends, pings and the close, instantiated here alone.

#include "websocket_stream.hpp"

namespace talv::asio_beast::detail {

template class BeastWebSocket<beast::tcp_stream>;

}  // namespace talv::asio_beast::detail
