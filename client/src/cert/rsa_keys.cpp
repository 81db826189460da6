/*
 * Checks that a PEM text holds an RSA public key and writes that key out again as DER. The text is
 * parsed into an OpenSSL key and encoded afresh, so the caller gets OpenSSL's encoding and not the
 * input bytes. Failures up to the type check are marked Parse, later ones Encode.
 */
#include "cert/rsa_keys.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "codec/pem.hpp"
#include "crypto/openssl_error.hpp"

namespace talv::cert {
namespace {

using ::crypto::openssl_error;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

tl::expected<codec::Bytes, std::string> spki_der(EVP_PKEY* key) {
    // With a null target OpenSSL returns the length alone, which sizes the buffer for the second
    // call.
    const int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) return tl::unexpected(openssl_error("DER encoding failed"));
    codec::Bytes out(static_cast<std::size_t>(len));
    // i2d_PUBKEY advances the pointer it is given, so it gets a copy.
    unsigned char* p = out.data();
    if (i2d_PUBKEY(key, &p) != len) return tl::unexpected(openssl_error("DER encoding failed"));
    return out;
}

}  // namespace

tl::expected<codec::Bytes, RsaSpkiError> rsa_public_key_pem_to_spki_der(std::string_view pem) {
    auto der = codec::pem_decode_expect(pem, "PUBLIC KEY");
    if (!der) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, der.error().description()});
    const unsigned char* p = der->data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
    if (!key) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, openssl_error("not a public key")});
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, "not an RSA public key"});
    }
    auto out = spki_der(key.get());
    if (!out) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Encode, out.error()});
    return std::move(*out);
}

}  // namespace talv::cert
