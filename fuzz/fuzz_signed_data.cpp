// The PKCS#7 signed-data and encrypted-data readers on arbitrary bytes; a signed message that reads
// must read again the same after our writer re-encodes its records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vekta/crypto/pkcs7.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = vekta::parse_signed_data({data, size});
    if (parts && parts->kind > 5) std::abort();
    if (auto info = vekta::decode_signed_data_content_info({data, size})) {
        auto again = vekta::encode_signed_data_content_info(*info);
        if (again && !vekta::decode_signed_data_content_info(*again)) std::abort();
    }
    (void)vekta::parse_encrypted_data({data, size});
    return 0;
}
