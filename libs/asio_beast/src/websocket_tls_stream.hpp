#pragma once
// What the two TLS files share: the stream, the application protocol it agreed on, and the
// WebSocket over it, whose members are instantiated once, in websocket_tls_socket.cpp.

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "websocket_stream.hpp"

namespace talv::asio_beast::detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline std::string selected_alpn(TlsStream& stream) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    return protocol != nullptr ? std::string(reinterpret_cast<const char*>(protocol), length) : std::string();
}

extern template class BeastWebSocket<TlsStream>;

}  // namespace talv::asio_beast::detail
