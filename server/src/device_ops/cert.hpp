#pragma once
// install_cert: a certificate authority's answer reaches the token. The signing certificate must
// carry the container's own signing public key; an encryption key pair delivered with it (an SM2
// envelope or a ready ENVELOPEDKEYBLOB) is imported first, then the encryption and the signing
// certificates are written. The first failure ends it; what was written before stays on the token.

#include "device_thread/operations.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_ops {

protocol::WsResponse handle_install_cert(device_thread::OpInputs& in);

}  // namespace talv::server::device_ops
