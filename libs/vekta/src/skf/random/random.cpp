#include "vekta/skf/random.hpp"

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "codec/bytes.hpp"
#include "skf/conventions.hpp"

namespace vekta {

UkeyResult<std::string> gen_random(const RandomGenerator& table, DEVHANDLE device, std::uint64_t length) {
    // The count travels as 32 bits and the buffer is allocated before the call: bound it first.
    if (length > kMaxRandomLength) {
        return tl::unexpected(UkeyError::invalid_parameter(fmt::format("len 超过上限 {}", kMaxRandomLength)));
    }
    codec::Bytes buffer(static_cast<std::size_t>(length), 0);
    if (auto ok = check_skf_result(table.gen_random(device, buffer.data(), static_cast<ULONG>(length))); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return codec::base64_encode(buffer);
}

}  // namespace vekta
