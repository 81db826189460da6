// Every SM2 decoder that reads outside bytes: DER keys, DER signatures, raw signatures and SEC1 points.
// Whatever the input, each one answers with a value or an error; what it accepts encodes back sensibly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/sm2/key.hpp"
#include "crypto/sm2/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crypto::sm2;
    const std::span<const std::uint8_t> in(data, size);
    if (auto pub = public_key_from_spki_der(in)) {
        if (!public_key_from_spki_der(*public_key_to_spki_der(*pub))) std::abort();
    }
    if (auto key = sec1_private_key_from_der(in)) {
        if (!sec1_private_key_from_der(*sec1_private_key_to_der(*key))) std::abort();
    }
    if (auto key = pkcs8_private_key_from_der(in)) {
        if (!pkcs8_private_key_from_der(*pkcs8_private_key_to_der(*key))) std::abort();
    }
    if (auto sig = signature_from_der(in)) {
        if (!(*signature_from_der(signature_to_der(*sig)) == *sig)) std::abort();
    }
    (void)signature_from_raw(in);
    (void)decode_point(in);
    (void)decode_uncompressed_point(in);
    (void)private_key_from_bytes(in);
    return 0;
}
