#include "crypto/sm2/za.hpp"

#include <array>

namespace crypto::sm2 {

namespace {

// a ‖ b ‖ Gx ‖ Gy, the same for every Z value.
const std::array<std::uint8_t, 128>& curve_block() {
    static const std::array<std::uint8_t, 128> block = [] {
        std::array<std::uint8_t, 128> out;
        const core::Aff g = core::generator();
        const core::Bytes32 parts[4] = {core::fe_to_bytes(core::fe_a()), core::fe_to_bytes(core::fe_b()),
                                        core::fe_to_bytes(g.x), core::fe_to_bytes(g.y)};
        for (int i = 0; i < 4; ++i) std::copy(parts[i].begin(), parts[i].end(), out.begin() + 32 * i);
        return out;
    }();
    return block;
}

}  // namespace

tl::expected<Sm3Digest, Sm2Error> compute_za(const PublicKey& key, std::optional<std::span<const std::uint8_t>> uid) {
    const std::span<const std::uint8_t> id =
        uid ? *uid : std::span{reinterpret_cast<const std::uint8_t*>(kDefaultUid.data()), kDefaultUid.size()};
    if (id.size() > kMaxUidLength) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidUid, "UID too long"));
    const std::size_t bits = 8 * id.size();
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    Sm3Hasher h;
    h.update(entl);
    h.update(id);
    h.update(curve_block());
    h.update(key.x().to_bytes());
    h.update(key.y().to_bytes());
    return h.finalize();
}

tl::expected<Sm3Digest, Sm2Error> compute_message_digest(const PublicKey& key, std::span<const std::uint8_t> message,
                                                         std::optional<std::span<const std::uint8_t>> uid) {
    auto z = compute_za(key, uid);
    if (!z) return tl::unexpected(z.error());
    Sm3Hasher h;
    h.update(*z);
    h.update(message);
    return h.finalize();
}

}  // namespace crypto::sm2
