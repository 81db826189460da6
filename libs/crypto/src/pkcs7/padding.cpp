/*
 * Adds and strips PKCS#7 padding, where n bytes of value n end the data. Both unpadding styles
 * first check the length, then the padding; one shortens the vector in place, the other scans the
 * whole last block and returns a copy.
 */
#include "crypto/pkcs7.hpp"

#include "declassify.hpp"

namespace crypto {
namespace {

// Out of line so that the compiler evaluates every comparison of the last block.
[[gnu::noinline]] std::uint8_t byte_barrier(std::uint8_t v) {
    asm volatile("" : "+r"(v));
    return v;
}

// How much padding ends data: 0 when there is none that checks out.
std::size_t valid_padding(std::span<const std::uint8_t> data, std::uint64_t b) {
    if (data.empty() || b == 0 || data.size() % b != 0) return 0;
    const std::size_t n = data.back();
    if (n == 0 || n > b) return 0;
    for (std::size_t i = data.size() - n; i < data.size(); ++i)
        if (data[i] != n) return 0;
    return n;
}

tl::expected<void, Pkcs7Error> check_length(std::size_t size, std::uint64_t b) {
    if (size == 0 || b == 0 || size % b != 0) return tl::unexpected(Pkcs7Error{Pkcs7Error::Kind::InvalidDataLength});
    return {};
}

}  // namespace

// With 16-byte blocks, 20 bytes gain 12 bytes of value 12, and 32 bytes gain a full block of 16s.
// Sizes above 255 don't fit the padding byte, so the data is left as it is.
void Pkcs7Padding::pkcs7_pad(std::vector<std::uint8_t>& data) const {
    if (m_block_size == 0 || m_block_size > 255) return;
    const std::size_t n = m_block_size - data.size() % m_block_size;
    data.insert(data.end(), n, static_cast<std::uint8_t>(n));
}

tl::expected<void, Pkcs7Error> Pkcs7Padding::pkcs7_unpad(std::vector<std::uint8_t>& data) const {
    if (auto ok = check_length(data.size(), m_block_size); !ok) return ok;
    const std::size_t n = valid_padding(data, m_block_size);
    if (n == 0) return tl::unexpected(Pkcs7Error{Pkcs7Error::Kind::InvalidPadding});
    data.resize(data.size() - n);
    return {};
}

tl::expected<std::vector<std::uint8_t>, Pkcs7Error> Pkcs7Padding::pkcs7_unpad_ct(
    std::span<const std::uint8_t> data) const {
    if (auto ok = check_length(data.size(), m_block_size); !ok) return tl::unexpected(ok.error());
    const std::size_t len = data.size();
    const std::size_t n = data.back();
    std::uint8_t good = 1;
    // Visits the whole block whatever n is, and uses & and | so that no operand is skipped. For
    // len 16 and n 4, only indexes 12 to 15 must match; len >= n masks out a wrapped len - n.
    for (std::size_t i = len - m_block_size; i < len; ++i) {
        const std::uint8_t in_padding = byte_barrier(static_cast<std::uint8_t>((len >= n) & (i >= len - n)));
        const std::uint8_t matches = byte_barrier(static_cast<std::uint8_t>(data[i] == n));
        good &= static_cast<std::uint8_t>(~in_padding | matches) & 1;
    }
    // Whether the padding holds is the answer, and then the message's length is no secret either.
    if (!detail::declassify(((n == 0) | (n > m_block_size) | (good == 0)) == 0))
        return tl::unexpected(Pkcs7Error{Pkcs7Error::Kind::InvalidPadding});
    std::size_t length = len - n;
    detail::declassify_value(length);
    return std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
}

// Only removing a full block leaves a multiple of the block size, so only then can another round
// follow. With 4-byte blocks, 7 7 7 1 4 4 4 4 shrinks to 4 bytes, then to 3.
tl::expected<void, Pkcs7Error> Pkcs7Padding::pkcs7_unpad_all(std::vector<std::uint8_t>& data) const {
    if (auto ok = pkcs7_unpad(data); !ok) return ok;
    while (const std::size_t n = valid_padding(data, m_block_size)) data.resize(data.size() - n);
    return {};
}

}  // namespace crypto
