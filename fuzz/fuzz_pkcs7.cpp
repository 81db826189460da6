// The three PKCS#7 removals on arbitrary bytes and block sizes: the in-place and the branch-free one
// must agree on every input, and a failed removal must leave the buffer as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/pkcs7.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const crypto::Pkcs7Padding padding(data[0]);
    const std::vector<std::uint8_t> input(data + 1, data + size);
    std::vector<std::uint8_t> in_place = input;
    const auto r = padding.pkcs7_unpad(in_place);
    const auto ct = padding.pkcs7_unpad_ct(input);
    if (r.has_value() != ct.has_value()) std::abort();
    if (r ? in_place != *ct : (in_place != input || r.error() != ct.error())) std::abort();
    std::vector<std::uint8_t> all = input;
    const auto r_all = padding.pkcs7_unpad_all(all);
    if (r_all.has_value() != r.has_value() || all.size() > in_place.size()) std::abort();
    return 0;
}
