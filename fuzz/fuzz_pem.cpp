// PEM reader: never crashes; a block it accepts writes back and reads again to the same label and bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto block = codec::pem_decode(text);
    if (!block) return 0;
    for (const auto ending : {codec::LineEnding::CrLf, codec::LineEnding::Lf}) {
        auto written = codec::pem_encode(block->label, block->bytes, ending);
        if (!written) std::abort();  // a label the reader accepted must be writable
        auto again = codec::pem_decode(*written);
        if (!again || again->label != block->label || again->bytes != block->bytes) std::abort();
    }
    if (!codec::pem_decode_expect(text, block->label)) std::abort();
    return 0;
}
