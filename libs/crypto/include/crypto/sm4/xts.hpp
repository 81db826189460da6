#pragma once
// SM4-XTS over one data unit of at least 16 bytes, with ciphertext stealing for a partial last block.
// One expanded key encrypts both the tweak and the data (the standards use two keys). A context is
// bound to one data unit's tweak and may be used from several threads at once.

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <span>

#include "crypto/errors.hpp"
#include "crypto/sm4.hpp"

namespace crypto {

// How the tweak is multiplied by x from one block to the next.
enum class XtsTweakRule {
    Ieee1619,  // little-endian bytes, left shift, 0x87 into byte 0
    GbT17964,  // big-endian bit string, right shift, 0xE1 into byte 0
};

class Sm4Xts {
public:
    using Block = std::array<std::uint8_t, sm4::kBlockSize>;

    const Sm4Key& key() const { return m_key; }
    const Block& initial_tweak() const { return m_initial_tweak; }
    XtsTweakRule rule() const { return m_rule; }

private:
    Sm4Xts(const Sm4Key& key, const Block& t0, XtsTweakRule rule) : m_key(key), m_initial_tweak(t0), m_rule(rule) {}
    friend tl::expected<Sm4Xts, Sm4Error> xts_new(const Sm4Key& key, std::span<const std::uint8_t> tweak,
                                                  XtsTweakRule rule);

    Sm4Key m_key;
    Block m_initial_tweak{};  // E_K(tweak)
    XtsTweakRule m_rule;
};

// Sm4Error::InvalidIvLength unless the tweak is 16 bytes.
tl::expected<Sm4Xts, Sm4Error> xts_new(const Sm4Key& key, std::span<const std::uint8_t> tweak, XtsTweakRule rule);

// The data unit into the first in.size() bytes of out; Sm4Error::BlockSizeMismatch (nothing written)
// when in is shorter than 16 bytes or out is shorter than in.
tl::expected<void, Sm4Error> xts_encrypt(const Sm4Xts& ctx, std::span<std::uint8_t> out,
                                         std::span<const std::uint8_t> in);
tl::expected<void, Sm4Error> xts_decrypt(const Sm4Xts& ctx, std::span<std::uint8_t> out,
                                         std::span<const std::uint8_t> in);

// T·x under the given rule, in place.
void xts_multiply_tweak(Sm4Xts::Block& tweak, XtsTweakRule rule);

}  // namespace crypto
