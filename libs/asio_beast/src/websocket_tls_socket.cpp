// The WebSocket over TLS: reads, sends, pings and the close, instantiated here alone.

#include "websocket_tls_stream.hpp"

namespace talv::asio_beast::detail {

template class BeastWebSocket<TlsStream>;

}  // namespace talv::asio_beast::detail
