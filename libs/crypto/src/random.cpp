#include "crypto/random.hpp"

#include <openssl/rand.h>

namespace crypto {

const RandomSource& os_random() {
    static const RandomSource source = [](std::span<std::uint8_t> out) {
        return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    };
    return source;
}

}  // namespace crypto
