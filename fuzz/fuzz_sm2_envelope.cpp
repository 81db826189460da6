// The SM2 envelope reader on arbitrary bytes: it answers parts or an error, and parts always hold a
// key of at least 164 bytes and whole SM4 blocks of content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vekta/crypto/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = vekta::parse_sm2_envelope({data, size});
    if (parts && (parts->encrypted_key.size() < 164 || parts->encrypted_content.empty() ||
                  parts->encrypted_content.size() % 16 != 0)) {
        std::abort();
    }
    return 0;
}
