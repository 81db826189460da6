#pragma once
// Reading a "PUBLIC KEY" PEM as an RSA SubjectPublicKeyInfo, for the request builder (on OpenSSL).

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"

namespace talv::cert {

// An RSA key from a "PUBLIC KEY" PEM text, written again as SubjectPublicKeyInfo DER (rsaEncryption).
// The error says which step failed, with the library's description.
struct RsaSpkiError {
    enum class Step { Parse, Encode } step;
    std::string text;
};
tl::expected<codec::Bytes, RsaSpkiError> rsa_public_key_pem_to_spki_der(std::string_view pem);

}  // namespace talv::cert
