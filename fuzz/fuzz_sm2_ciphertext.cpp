// SM2 ciphertext decoders on arbitrary bytes: DER and both raw orders. Whatever decodes must encode
// again without error, and a raw record must read back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/sm2/pke.hpp"

using namespace crypto::sm2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto der = ciphertext_from_der(input)) {
        if (!ciphertext_to_der(*der)) std::abort();
        if (!ciphertext_to_raw(*der, CipherOrder::C1C3C2, PointForm::Uncompressed)) std::abort();
    }
    for (auto order : {CipherOrder::C1C3C2, CipherOrder::C1C2C3}) {
        auto raw = ciphertext_from_raw(input, order);
        if (!raw) continue;
        const auto again = ciphertext_to_raw(*raw, order, PointForm::Uncompressed);
        if (!again) std::abort();
        const auto back = ciphertext_from_raw(*again, order);
        if (!back || back->x != raw->x || back->y != raw->y || back->c2 != raw->c2 || back->c3 != raw->c3) std::abort();
    }
    return 0;
}
